#include "production/core/recognition/template_comparison.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/threading/job_runner.hpp"

namespace recognition {

std::function<void(const Recognition_Job&)> job_started_hook;

namespace {

constexpr int kBlock = 1000;
constexpr int kQueueSlotsPerWorker = 1024;
// Passes against at most kFewFaces faces resolve those faces' trees (the block kernels' narrow
// case) and are cut into runs of at least kThinRun faces on the other side.
constexpr int kFewFaces = 15;
constexpr int kThinRun = 200;
// Passes that share a batch of jobs hold at most this many cells: their blocks may wait to fold
// (4 MiB of scores at most).
constexpr std::int64_t kBatchCells = std::int64_t{1} << 20;
constexpr float kMaxScore = 20.0f;
constexpr float kSelfScore = 30.0f;

bool covers(const Index_Range& range, int count) {
  return count == 0 || (range.start <= 0 && range.end >= count - 1);
}

// Appends the pass's blocks, over list indexes, in submission order.
void form_blocks(int column_block, int row_block, job_context_t& context,
                 std::vector<Recognition_Job>& jobs) {
  const int r = context.first_count;
  const int c = context.second_count;
  int order = 0;
  for (int r0 = 0; r0 < r; r0 += row_block) {
    const int rows = std::min(r0 + row_block, r) - r0;
    for (int c0 = 0; c0 < c; c0 += column_block) {
      const int columns = std::min(c0 + column_block, c) - c0;
      if (context.upper_only && c0 + columns - 1 <= r0) continue;
      jobs.push_back({&context, context.second_index + c0, context.first_index + r0, columns, rows,
                      order++, static_cast<int>(jobs.size())});
    }
  }
}

void run_jobs(const std::shared_ptr<Worker_Pool>& pool, const std::vector<Recognition_Job>& jobs) {
  if (!pool || jobs.size() <= 1) {
    // One block gains nothing from the pool and would wait for it on a busy machine.
    for (const Recognition_Job& job : jobs) job.run(0);
    return;
  }
  const int w = pool->num_workers();
  // The calling thread scores blocks too: a pass of a few blocks (a face added to a gallery)
  // would otherwise wait on a busy machine for every worker to be scheduled.
  const std::size_t slots = static_cast<std::size_t>(kQueueSlotsPerWorker) * w;
  if (jobs.size() < slots) {
    // A queue just long enough: one of full length would cost more to make than a few blocks
    // take to score.
    Fixed_Queue_Job_Runner<Recognition_Job> runner(pool, static_cast<int>(jobs.size()) + 1);
    runner.run_batch_here(jobs, w);
    return;
  }
  Fixed_Queue_Job_Runner<Recognition_Job> runner(pool, static_cast<int>(slots));
  for (const Recognition_Job& job : jobs) runner.submit(job);
  runner.finish_here(w);
}

// Runs the passes in order, consecutive passes of at most kBatchCells cells together in one
// batch of jobs.
void run_passes(const std::shared_ptr<Worker_Pool>& pool, std::deque<job_context_t>& passes) {
  const int w = pool ? pool->num_workers() : 1;
  const auto cells = [](const job_context_t& c) {
    return static_cast<std::int64_t>(c.first_count) * c.second_count;
  };
  for (std::size_t p = 0; p < passes.size();) {
    fold_gate_t gate;
    std::vector<Recognition_Job> jobs;
    std::int64_t batch_cells = 0;
    do {
      job_context_t& c = passes[p++];
      c.gate = &gate;
      batch_cells += cells(c);
      const auto [row_block, column_block] = block_sizes(w, c.first_count, c.second_count);
      form_blocks(column_block, row_block, c, jobs);
    } while (p < passes.size() && batch_cells + cells(passes[p]) <= kBatchCells);
    run_jobs(pool, jobs);
  }
}

bool inside(const Byte_Matrix& m, int x, int y) {
  return x >= m.x_start() && x <= m.x_end() && y >= m.y_start() && y <= m.y_end();
}

constexpr const char* kOneList = "a self comparison needs one list and a symmetric matrix";

// Refuses a matrix whose ranges miss part of either list, and a self comparison of unequal
// counts or into a matrix that is not symmetric.
void check_windows(const Sparse_Matrix& scores, int first_count, int second_count, bool same_list) {
  constexpr const char* kFunction = "recognition::compare_templates";
  if (!covers(scores.get_y_range(), first_count) || !covers(scores.get_x_range(), second_count)) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kFunction, __LINE__,
                  "score matrix does not cover both face lists");
  }
  if (same_list && (first_count != second_count || !scores.is_symmetric())) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kFunction, __LINE__, kOneList);
  }
}

std::uint8_t saturated_increment(std::uint8_t n) { return n == 255 ? n : n + 1; }

// Every cell above kMaxScore becomes kMaxScore. Unless unset cells read above it, only stored
// cells can be: walking them costs what the matrix holds, not a lookup per row and column (a
// hundred million of them on the calling thread, the pool idle, for a gallery of 10,000).
void cap_scores(Sparse_Matrix& scores) {
  const Index_Range rows = scores.get_y_range();
  const Index_Range columns = scores.get_x_range();
  if (scores.default_value() > kMaxScore) {
    for (int r = rows.start; r <= rows.end; ++r) {
      for (int c = columns.start; c <= columns.end; ++c) {
        if (scores.get(r, c) > kMaxScore) scores.set(r, c, kMaxScore);
      }
    }
    return;
  }
  std::vector<int> above;
  for (int r = rows.start; r <= rows.end; ++r) {
    above.clear();
    scores.row(r).for_each([&](int c, std::int16_t stored) {
      if (Sparse_Matrix::dequantise(stored) > kMaxScore) above.push_back(c);
    });
    for (int c : above) scores.set(r, c, kMaxScore);
  }
}

}  // namespace

std::pair<int, int> block_sizes(int w, int r, int c) {
  // A pass against a few faces (a face added to a gallery): every block resolves those faces'
  // trees anew, so the many faces are cut into one run per worker at most, none shorter than
  // kThinRun unless the pass is.
  const auto run = [w](int n) {
    return std::min(kBlock, std::max((n + w - 1) / w, std::min(n, kThinRun)));
  };
  if (c <= kFewFaces && r > c) return {run(r), kBlock};
  if (r <= kFewFaces && c > r) return {r, run(c)};
  if (c / kBlock > 2 * w) return {kBlock, kBlock};
  const int cells = w * w;
  const int row_block = cells > r / kBlock ? std::max(1, r / cells) : kBlock;
  const int bands = r / row_block;
  const int rest = cells - std::max(1, bands) * std::max(1, c / kBlock);
  const int column_block = rest > 0 ? std::max(1, c / rest) : kBlock;
  return {row_block, column_block};
}

Face_Templates::Face_Templates(const Array<const Recognition_Model*>& models) {
  for (int m = 0; m < models.size(); ++m) {
    const Recognition_Model& model = *models[m];
    models_.push_back(&model);
    std::vector<stage_size_t> sizes(static_cast<std::size_t>(model.features.size()));
    for (int s = 0; s < model.features.size(); ++s) {
      for (const Recognition_Feature& f : model.features[s]) {
        sizes[s].ordering += f.sides[0].ordering_length;
        sizes[s].magnitude += f.sides[0].magnitude_length;
      }
    }
    sizes_.push_back(std::move(sizes));
    for (int k = 0; k < 4; ++k) {
      lists_.emplace_back();
    }
  }
}

Face_Templates::Face_Templates(const Array<const Recognition_Model*>& models,
                               const Array<const Object*>& faces)
    : Face_Templates(models) {
  for (int i = 0; i < faces.size(); ++i) add(*faces[i]);
}

bool Face_Templates::serves(const Array<const Recognition_Model*>& models) const {
  if (static_cast<std::size_t>(models.size()) != models_.size()) return false;
  for (int m = 0; m < models.size(); ++m) {
    if (models[m] != models_[static_cast<std::size_t>(m)]) return false;
  }
  return true;
}

// Recognition_Model::fits, with the model's sizes summed once.
bool Face_Templates::fits(std::size_t m, const Recognition_Template& t) const {
  const std::vector<stage_size_t>& sizes = sizes_[m];
  if (t.precodes.size() != static_cast<int>(sizes.size())) return false;
  for (int s = 0; s < t.precodes.size(); ++s) {
    if (t.precodes[s].ordering.size() != sizes[s].ordering ||
        t.precodes[s].magnitude.size() != sizes[s].magnitude) {
      return false;
    }
  }
  return true;
}

void Face_Templates::add(const Object& face) {
  for (std::size_t m = 0; m < models_.size(); ++m) {
    const Recognition_Model& model = *models_[m];
    const std::string_view name = model.name.data();
    // A symmetric model scores argument 3 against itself, any other argument 1 against 2.
    const int arguments[2] = {model.symmetric ? 3 : 1, 2};
    for (bool reflected : {false, true}) {
      for (int k = 0; k < (model.symmetric ? 1 : 2); ++k) {
        const int argument = arguments[k];
        for (const Recognition_Template& t : face.templates) {
          if (t.model != name || t.is_reflected != reflected || t.argument != argument) continue;
          if (!t.is_empty() && fits(m, t)) {
            list_t& list = lists_[slot(static_cast<int>(m), reflected, argument)];
            list.positions.push_back(count_);
            list.precodes.push_back(t.precodes.data());
          }
          break;
        }
      }
    }
  }
  ++count_;
}

void Face_Templates::truncate(int count) {
  if (count >= count_) return;
  for (list_t& list : lists_) {
    while (!list.positions.empty() && list.positions.back() >= count) {
      list.positions.pop_back();
      list.precodes.pop_back();
    }
  }
  count_ = count;
}

void compare_templates(const Recognizer& recognizer, const Array<const Object*>& first,
                       const Array<const Object*>& second, Sparse_Matrix& scores, bool same_list,
                       bool prune) {
  // Refused before any face is read.
  check_windows(scores, first.size(), second.size(), same_list);
  const Array<const Recognition_Model*>& models = recognizer.models.models;
  const Face_Templates first_templates(models, first);
  if (same_list) {
    const face_range_t all{&first_templates, 0, first.size()};
    compare_templates(recognizer, all, all, scores, true, prune);
    return;
  }
  const Face_Templates second_templates(models, second);
  compare_templates(recognizer, {&first_templates, 0, first.size()},
                    {&second_templates, 0, second.size()}, scores, false, prune);
}

namespace {

// The run of list indexes whose faces lie in the range.
std::pair<int, int> indexes_in(const std::vector<int>& positions, const face_range_t& range) {
  const auto lo = std::lower_bound(positions.begin(), positions.end(), range.begin);
  const auto hi = std::lower_bound(lo, positions.end(), range.end);
  return {static_cast<int>(lo - positions.begin()), static_cast<int>(hi - lo)};
}

}  // namespace

void compare_templates(const Recognizer& recognizer, const face_range_t& first,
                       const face_range_t& second, Sparse_Matrix& scores, bool same_list,
                       bool prune) {
  constexpr const char* kFunction = "recognition::compare_templates";
  const Array<const Recognition_Model*>& models = recognizer.models.models;
  if (!first.templates->serves(models) || !second.templates->serves(models)) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kFunction, __LINE__, "faces sorted out for other models");
  }
  check_windows(scores, first.end - first.begin, second.end - second.begin, same_list);
  if (same_list && (first.templates != second.templates || first.begin != second.begin)) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kFunction, __LINE__, kOneList);
  }
  const Index_Range rows = scores.get_y_range();
  const Index_Range columns = scores.get_x_range();
  Byte_Matrix counts;
  counts.allocate(columns.start, rows.start, std::max(columns.count(), 0),
                  std::max(rows.count(), 0));
  counts.fill(0);
  std::deque<job_context_t> passes;  // in folding order
  for (int m = 0; m < models.size(); ++m) {
    const Recognition_Model& model = *models[m];
    for (bool reflected : {false, true}) {
      const auto pass = [&](int first_argument, int second_argument, bool upper_only,
                            bool swapped) {
        const face_range_t& row_range = swapped ? second : first;
        const face_range_t& column_range = swapped ? first : second;
        // Arguments name the lists of the first and second faces, whichever side they score on.
        const Face_Templates::list_t& row_list =
            row_range.templates->list(m, reflected, swapped ? second_argument : first_argument);
        const Face_Templates::list_t& column_list =
            column_range.templates->list(m, reflected, swapped ? first_argument : second_argument);
        const auto [row_index, row_count] = indexes_in(row_list.positions, row_range);
        if (row_count == 0) return;  // nothing to score: no jobs at all
        const auto [column_index, column_count] = indexes_in(column_list.positions, column_range);
        if (column_count == 0) return;
        job_context_t& context = passes.emplace_back();
        context.model = &model;
        context.first_list = &row_list;
        context.second_list = &column_list;
        context.first_index = row_index;
        context.first_count = row_count;
        context.second_index = column_index;
        context.second_count = column_count;
        context.row_base = row_range.begin;
        context.column_base = column_range.begin;
        context.counts = counts;
        context.scores = &scores;
        context.upper_only = upper_only;
        context.prune = prune;
        context.swapped = swapped;
      };
      if (model.symmetric) {
        pass(3, 3, same_list, false);
      } else {
        pass(1, 2, false, false);
        if (!same_list) pass(2, 1, false, true);
      }
    }
  }
  run_passes(recognizer.pool, passes);
  cap_scores(scores);
  if (same_list) {
    for (int r = rows.start; r <= rows.end; ++r) {
      if (r >= columns.start && r <= columns.end) scores.set(r, r, kSelfScore);
    }
  }
}

}  // namespace recognition

namespace recognition {
namespace {

// Folds one scored block into the running means of its cells. Called under the gate's lock.
void fold_block(job_context_t& c, const Float_Matrix& block) {
  Byte_Matrix& counts = c.counts;
  const int first_row = block.y_start();
  const int first_column = block.x_start();
  for (int y = first_row; y <= block.y_end(); ++y) {
    const int x0 = c.upper_only ? std::max(first_column, y + 1) : first_column;
    for (int x = x0; x <= block.x_end(); ++x) {
      const int p = c.first_list->positions[static_cast<std::size_t>(y)] - c.row_base;
      const int q = c.second_list->positions[static_cast<std::size_t>(x)] - c.column_base;
      const int row = c.swapped ? q : p;
      const int column = c.swapped ? p : q;
      std::uint8_t& count = counts(column, row);
      const std::uint8_t n = count;
      count = saturated_increment(n);
      const float v = block(x, y);
      if (n == 0) {
        c.scores->set(row, column, v);
      } else {
        const float previous = c.scores->get(row, column);
        c.scores->set(row, column,
                      (static_cast<float>(n) * previous + v) / static_cast<float>(n + 1));
      }
      // One cell of a symmetric matrix stands for both orientations: keep both counts equal.
      if (c.scores->is_symmetric() && inside(counts, row, column)) {
        std::uint8_t& mirror = counts(row, column);
        mirror = saturated_increment(mirror);
      }
    }
  }
}

}  // namespace
}  // namespace recognition

void Recognition_Job::run(int) const {
  using recognition::job_context_t;
  if (recognition::job_started_hook) recognition::job_started_hook(*this);
  job_context_t& c = *context;
  Float_Matrix block;
  block.allocate(first_column, first_row, columns, rows);
  c.model->compare_block(c.first_list->precodes, c.second_list->precodes, block, c.upper_only,
                         c.prune);
  recognition::fold_gate_t& gate = *c.gate;
  const std::lock_guard<std::mutex> hold(gate.lock);
  if (sequence != gate.next_to_fold) {
    gate.finished.emplace(sequence, std::make_pair(context, block));
    return;
  }
  recognition::fold_block(c, block);
  ++gate.next_to_fold;
  for (auto next = gate.finished.begin();
       next != gate.finished.end() && next->first == gate.next_to_fold;
       next = gate.finished.erase(next)) {
    recognition::fold_block(*next->second.first, next->second.second);
    ++gate.next_to_fold;
  }
}
