// Template comparison: every face of a first list scored against every face of a second list
// (or of the same list) into a score matrix, one block of template pairs per job.
//
// WHAT THIS REPRESENTS
//   Per model, reflection and direction, the faces' templates of that model are compacted (a
//   template that does not fit its model counts as absent), cut into blocks and scored by the
//   model's cascade; each block is folded into a running mean per matrix cell. At the end
//   scores above 20.0 become 20.0 and a self comparison's diagonal becomes 30.0.
//
// THREADS
//   The calling thread forms the jobs; the recognizer's pool runs them, the calling thread
//   taking its share once all are formed (it runs them all when there is no pool). Blocks fold under the pass's mutex in the order their jobs were
//   submitted (a block finished early waits for those before it), so any pool gives the
//   matrix of the calling thread alone, bit for bit. Comparisons through copies that share a
//   pool run pass by pass, one after the other.
//
// ERRORS
//   A job's error propagates from compare_templates once its pass has finished; the matrix then
//   keeps the uncapped contributions folded so far and should be discarded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "production/core/detection/object.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/io/sparse_score_matrix.hpp"
#include "production/core/recognition/models/recognition_model.hpp"
#include "production/core/recognition/recognizer.hpp"
#include "production/core/types/matrix.hpp"

namespace recognition {

// One pass (model, reflection, direction): shared by its jobs, written only under lock.
struct job_context_t {
  std::mutex lock;
  const Recognition_Model* model = nullptr;
  // The faces' own templates, read in place: the faces outlive the comparison.
  Recognition_Model::Template_Refs first_templates;   // rows of the blocks
  Recognition_Model::Template_Refs second_templates;  // columns of the blocks
  Array_List<int> row_positions;                      // face position of each first template
  Array_List<int> column_positions;
  Byte_Matrix counts;  // x: matrix column, y: matrix row
  Sparse_Matrix* scores = nullptr;
  bool upper_only = false;
  bool prune = false;
  bool swapped = false;  // the first templates come from the second list: fold transposed
  int next_to_fold = 0;  // submission number of the next block to fold
  std::map<int, Float_Matrix> finished;  // blocks waiting for earlier ones, by number
};

}  // namespace recognition

struct Recognition_Job {
  recognition::job_context_t* context = nullptr;
  int first_column = 0;
  int first_row = 0;
  int columns = -1;
  int rows = -1;
  int order = 0;  // submission number within the pass

  // Scores the block and folds it, and every block it was the last to wait for, into the
  // context's matrix in submission order; worker_index is unused.
  void run(int worker_index) const;
};

namespace recognition {

// Scores first faces (matrix rows) against second faces (matrix columns) into scores. With
// same_list the lists are one list and scores must be symmetric. Refuses (ERR_UNIMPLEMENTED,
// before writing) a matrix whose ranges miss part of either list, and same_list with unequal
// counts or a non-symmetric matrix.
void compare_templates(const Recognizer& recognizer, const Array<const Object*>& first,
                       const Array<const Object*>& second, Sparse_Matrix& scores, bool same_list,
                       bool prune);

// (row block, column block) for w workers (1 without a pool), r rows and c columns.
std::pair<int, int> block_sizes(int w, int r, int c);

// Test hook: called at the start of every job, in the thread that runs it.
extern std::function<void(const Recognition_Job&)> job_started_hook;

}  // namespace recognition
