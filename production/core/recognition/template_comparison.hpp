// Template comparison: every face of a first list scored against every face of a second list
// (or of the same list) into a score matrix, one block of template pairs per job.
//
// WHAT THIS REPRESENTS
//   Per model, reflection and direction, the faces' templates of that model (sorted out by
//   Face_Templates, which a caller may keep from one comparison to the next) are cut into
//   blocks and scored by the model's cascade; each block is folded into a running mean per
//   matrix cell. At the end scores above 20.0 become 20.0 and a self comparison's diagonal
//   becomes 30.0. Blocks against a few faces (a face added to a gallery) are cut taller, since
//   each resolves those faces' trees anew.
//
// THREADS
//   The calling thread forms the jobs; the recognizer's pool runs them, the calling thread
//   taking its share once all are formed (it runs them all when there is no pool). Blocks fold
//   under one mutex in the order their jobs were submitted (a block finished early waits for
//   those before it), so any pool gives the matrix of the calling thread alone, bit for bit.
//   Small passes (a face added to a gallery) share one batch of jobs and so one wake of the
//   pool; large ones run one after the other, so that few finished blocks wait to fold.
//   Comparisons through copies that share a pool run batch by batch, one after the other.
//
// ERRORS
//   A job's error propagates from compare_templates once its batch has finished; the matrix then
//   keeps the uncapped contributions folded so far and should be discarded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "production/core/detection/object.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/io/sparse_score_matrix.hpp"
#include "production/core/recognition/models/recognition_model.hpp"
#include "production/core/recognition/recognizer.hpp"
#include "production/core/types/matrix.hpp"

namespace recognition {

// Face_Templates: the templates of a list of faces sorted out for one recognizer's models.
//
// WHAT THIS REPRESENTS
//   Per model, reflection and argument, the templates a comparison scores: each face's first
//   template of that model, reflection and argument when it fits the model (stored templates
//   are outside input: one that does not fit counts as absent), in face order, with the face's
//   position and the template's precodes. Faces are added at the end, so a list kept from one
//   comparison to the next (a gallery gaining faces) sorts out each face once.
//
// OWNERSHIP
//   Points at the faces' precodes: a face must keep its templates while they are read
//   (a gallery's copies cannot change theirs; a removed face must be truncated away before the
//   next comparison). The models must outlive it (the model manager keeps them).
class Face_Templates {
 public:
  struct list_t {
    std::vector<int> positions;               // face position of each template, ascending
    Recognition_Model::Precode_Refs precodes;  // their precodes
  };

  explicit Face_Templates(const Array<const Recognition_Model*>& models);
  Face_Templates(const Array<const Recognition_Model*>& models, const Array<const Object*>& faces);

  // Whether it sorts templates out for these models, in this order.
  bool serves(const Array<const Recognition_Model*>& models) const;
  // Adds the face at position count().
  void add(const Object& face);
  // Keeps the first count faces.
  void truncate(int count);
  int count() const { return count_; }
  // The list of model m (index into the models), reflection and argument (3 for a symmetric
  // model, else 1 or 2).
  const list_t& list(int m, bool reflected, int argument) const {
    return lists_[slot(m, reflected, argument)];
  }

 private:
  static std::size_t slot(int m, bool reflected, int argument) {
    return static_cast<std::size_t>(m) * 4 + (reflected ? 2 : 0) + (argument == 2 ? 1 : 0);
  }

  // Per stage, the ordering and magnitude bytes a template fitting the model has.
  struct stage_size_t {
    std::int64_t ordering;
    std::int64_t magnitude;
  };
  bool fits(std::size_t m, const Recognition_Template& t) const;

  std::vector<const Recognition_Model*> models_;
  std::vector<std::vector<stage_size_t>> sizes_;  // per model
  std::vector<list_t> lists_;                     // four per model, by slot
  int count_ = 0;
};

// Faces [begin, end) of a Face_Templates: rows or columns begin … end - 1 of a comparison are
// matrix rows or columns 0 … end - begin - 1.
struct face_range_t {
  const Face_Templates* templates = nullptr;
  int begin = 0;
  int end = 0;
};

struct job_context_t;

// The folding order of a run of passes: blocks fold under its lock in their sequence, a block
// finished early waiting for those before it.
struct fold_gate_t {
  std::mutex lock;
  int next_to_fold = 0;
  std::map<int, std::pair<job_context_t*, Float_Matrix>> finished;  // by sequence
};

// One pass (model, reflection, direction): shared by its jobs, written only under its gate's
// lock.
struct job_context_t {
  fold_gate_t* gate = nullptr;
  const Recognition_Model* model = nullptr;
  // Jobs index these lists; a pass's templates are a run of list indexes.
  const Face_Templates::list_t* first_list = nullptr;   // rows of the blocks
  const Face_Templates::list_t* second_list = nullptr;  // columns of the blocks
  int first_index = 0;                                  // the pass's first row in first_list
  int first_count = 0;
  int second_index = 0;
  int second_count = 0;
  int row_base = 0;  // face position of the rows' matrix row 0 (column 0 when swapped)
  int column_base = 0;
  Byte_Matrix counts;  // x: matrix column, y: matrix row
  Sparse_Matrix* scores = nullptr;
  bool upper_only = false;
  bool prune = false;
  bool swapped = false;  // the first templates come from the second list: fold transposed
};

}  // namespace recognition

struct Recognition_Job {
  recognition::job_context_t* context = nullptr;
  int first_column = 0;
  int first_row = 0;
  int columns = -1;
  int rows = -1;
  int order = 0;     // submission number within the pass
  int sequence = 0;  // submission number within the run of passes: the order of folding

  // Scores the block and folds it, and every block it was the last to wait for, into its
  // pass's matrix in sequence; worker_index is unused.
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
// The same over faces already sorted out (for the recognizer's models: ERR_UNIMPLEMENTED
// otherwise); same_list needs one range of one Face_Templates.
void compare_templates(const Recognizer& recognizer, const face_range_t& first,
                       const face_range_t& second, Sparse_Matrix& scores, bool same_list,
                       bool prune);

// (row block, column block) for w workers (1 without a pool), r rows and c columns.
std::pair<int, int> block_sizes(int w, int r, int c);

// Test hook: called at the start of every job, in the thread that runs it.
extern std::function<void(const Recognition_Job&)> job_started_hook;

}  // namespace recognition
