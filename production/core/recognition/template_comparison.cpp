#include "production/core/recognition/template_comparison.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/threading/job_runner.hpp"

namespace recognition {

std::function<void(const Recognition_Job&)> job_started_hook;

namespace {

constexpr int kBlock = 1000;
constexpr int kQueueSlotsPerWorker = 1024;
constexpr float kMaxScore = 20.0f;
constexpr float kSelfScore = 30.0f;

bool covers(const Index_Range& range, int count) {
  return count == 0 || (range.start <= 0 && range.end >= count - 1);
}

// The pass's blocks in submission order.
std::vector<Recognition_Job> form_blocks(int column_block, int row_block, job_context_t& context) {
  const int r = static_cast<int>(context.first_templates.size());
  const int c = static_cast<int>(context.second_templates.size());
  std::vector<Recognition_Job> jobs;
  int order = 0;
  for (int r0 = 0; r0 < r; r0 += row_block) {
    const int rows = std::min(r0 + row_block, r) - r0;
    for (int c0 = 0; c0 < c; c0 += column_block) {
      const int columns = std::min(c0 + column_block, c) - c0;
      if (context.upper_only && c0 + columns - 1 <= r0) continue;
      jobs.push_back({&context, c0, r0, columns, rows, order++});
    }
  }
  return jobs;
}

void run_jobs(const std::shared_ptr<Worker_Pool>& pool, job_context_t& context) {
  const int w = pool ? pool->num_workers() : 1;
  const int r = static_cast<int>(context.first_templates.size());
  const int c = static_cast<int>(context.second_templates.size());
  const auto [row_block, column_block] = block_sizes(w, r, c);
  const std::vector<Recognition_Job> jobs = form_blocks(column_block, row_block, context);
  if (!pool || jobs.size() <= 1) {
    // One block gains nothing from the pool and would wait for it on a busy machine.
    for (const Recognition_Job& job : jobs) job.run(0);
    return;
  }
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

// Per stage, the ordering and magnitude bytes a template fitting the model has.
struct stage_size_t {
  std::int64_t ordering;
  std::int64_t magnitude;
};

std::vector<stage_size_t> stage_sizes(const Recognition_Model& model) {
  std::vector<stage_size_t> sizes(static_cast<size_t>(model.features.size()));
  for (int s = 0; s < model.features.size(); ++s) {
    for (const Recognition_Feature& f : model.features[s]) {
      sizes[s].ordering += f.sides[0].ordering_length;
      sizes[s].magnitude += f.sides[0].magnitude_length;
    }
  }
  return sizes;
}

// Recognition_Model::fits, with the model's sizes summed once per pass.
bool fits(const std::vector<stage_size_t>& sizes, const Recognition_Template& t) {
  if (t.precodes.size() != static_cast<int>(sizes.size())) return false;
  for (int s = 0; s < t.precodes.size(); ++s) {
    if (t.precodes[s].ordering.size() != sizes[s].ordering ||
        t.precodes[s].magnitude.size() != sizes[s].magnitude) {
      return false;
    }
  }
  return true;
}

// Each face's first template of the model, reflection and argument, when it fits the model
// (stored templates are outside input: one that does not fit counts as absent), with the
// face's position.
void collect(const Array<const Object*>& faces, const std::string& model, bool is_reflected,
             int argument, const std::vector<stage_size_t>& sizes,
             Recognition_Model::Template_Refs& templates, Array_List<int>& positions) {
  for (int i = 0; i < faces.size(); ++i) {
    for (const Recognition_Template& t : faces[i]->templates) {
      if (t.model != model || t.is_reflected != is_reflected || t.argument != argument) continue;
      if (!t.is_empty() && fits(sizes, t)) {
        templates.push_back(&t);
        positions.append(i);
      }
      break;
    }
  }
}

bool inside(const Byte_Matrix& m, int x, int y) {
  return x >= m.x_start() && x <= m.x_end() && y >= m.y_start() && y <= m.y_end();
}

std::uint8_t saturated_increment(std::uint8_t n) { return n == 255 ? n : n + 1; }

}  // namespace

std::pair<int, int> block_sizes(int w, int r, int c) {
  if (c / kBlock > 2 * w) return {kBlock, kBlock};
  const int cells = w * w;
  const int row_block = cells > r / kBlock ? std::max(1, r / cells) : kBlock;
  const int bands = r / row_block;
  const int rest = cells - std::max(1, bands) * std::max(1, c / kBlock);
  const int column_block = rest > 0 ? std::max(1, c / rest) : kBlock;
  return {row_block, column_block};
}

void compare_templates(const Recognizer& recognizer, const Array<const Object*>& first,
                       const Array<const Object*>& second, Sparse_Matrix& scores, bool same_list,
                       bool prune) {
  constexpr const char* kFunction = "recognition::compare_templates";
  const Index_Range rows = scores.get_y_range();
  const Index_Range columns = scores.get_x_range();
  if (!covers(rows, first.size()) || !covers(columns, second.size())) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kFunction, __LINE__,
                  "score matrix does not cover both face lists");
  }
  if (same_list && (first.size() != second.size() || !scores.is_symmetric())) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kFunction, __LINE__,
                  "a self comparison needs one list and a symmetric matrix");
  }
  Byte_Matrix counts;
  counts.allocate(columns.start, rows.start, std::max(columns.count(), 0),
                  std::max(rows.count(), 0));
  counts.fill(0);
  const Array<const Recognition_Model*>& models = recognizer.models.models;
  for (int m = 0; m < models.size(); ++m) {
    const Recognition_Model& model = *models[m];
    const std::string name = model.name.data();
    const std::vector<stage_size_t> sizes = stage_sizes(model);
    for (bool reflected : {false, true}) {
      const auto pass = [&](int first_argument, int second_argument, bool upper_only,
                            bool swapped) {
        job_context_t context;
        collect(first, name, reflected, first_argument, sizes, context.first_templates,
                context.row_positions);
        if (context.first_templates.empty()) return;  // nothing to score: no jobs at all
        collect(second, name, reflected, second_argument, sizes, context.second_templates,
                context.column_positions);
        if (context.second_templates.empty()) return;
        if (swapped) {
          std::swap(context.first_templates, context.second_templates);
          std::swap(context.row_positions, context.column_positions);
        }
        context.model = &model;
        context.counts = counts;
        context.scores = &scores;
        context.upper_only = upper_only;
        context.prune = prune;
        context.swapped = swapped;
        run_jobs(recognizer.pool, context);
      };
      if (model.symmetric) {
        pass(3, 3, same_list, false);
      } else {
        pass(1, 2, false, false);
        if (!same_list) pass(2, 1, false, true);
      }
    }
  }
  for (int r = rows.start; r <= rows.end; ++r) {
    for (int c = columns.start; c <= columns.end; ++c) {
      if (scores.get(r, c) > kMaxScore) scores.set(r, c, kMaxScore);
    }
  }
  if (same_list) {
    for (int r = rows.start; r <= rows.end; ++r) {
      if (r >= columns.start && r <= columns.end) scores.set(r, r, kSelfScore);
    }
  }
}

}  // namespace recognition

namespace recognition {
namespace {

// Folds one scored block into the running means of its cells. Called under the pass's lock.
void fold_block(job_context_t& c, const Float_Matrix& block) {
  Byte_Matrix& counts = c.counts;
  const int first_row = block.y_start();
  const int first_column = block.x_start();
  for (int y = first_row; y <= block.y_end(); ++y) {
    const int x0 = c.upper_only ? std::max(first_column, y + 1) : first_column;
    for (int x = x0; x <= block.x_end(); ++x) {
      const int p = c.row_positions[y];
      const int q = c.column_positions[x];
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
  c.model->compare_block(c.first_templates, c.second_templates, block, c.upper_only, c.prune);
  const std::lock_guard<std::mutex> hold(c.lock);
  if (order != c.next_to_fold) {
    c.finished.emplace(order, block);
    return;
  }
  recognition::fold_block(c, block);
  ++c.next_to_fold;
  for (auto next = c.finished.begin(); next != c.finished.end() && next->first == c.next_to_fold;
       next = c.finished.erase(next)) {
    recognition::fold_block(c, next->second);
    ++c.next_to_fold;
  }
}
