/*
 * Refines, prunes and converts the candidate windows of one pyramid level. Refinement replaces
 * each candidate with nine on a grid twice as fine and uses a hash index to merge positions
 * reached from several parents. Conversion maps grid positions through the candidate's resolution
 * and the level's scale to pixels of the searched image.
 */
#include "production/core/detection/candidate_list.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "production/core/detection/models/detection_model.hpp"
#include "production/core/general/exception.hpp"

namespace {

constexpr const char* kUpsample = "Candidate_List::upsample_resolution";

// Index of each distinct (x, y) in the deduplicated list: open addressing over a power-of-two
// table of list indices (-1 empty). Same result as searching the kept list from its start.
class Position_Index {
 public:
  explicit Position_Index(int expected) {
    // Doubling from 16 keeps the size a power of two, as the mask requires, and at least twice the
    // expected count: 9 expected gives 32 slots. At most half the slots fill, so a probe always
    // reaches an empty one.
    std::size_t size = 16;
    while (size < static_cast<std::size_t>(expected) * 2) size *= 2;
    slots_.assign(size, -1);
    mask_ = size - 1;
  }

  // The slot for (x, y): holding its index, or empty (-1) when the position is new.
  int& slot(const Array_List<Candidate>& kept, int x, int y) {
    // Going through 32-bit unsigned keeps a negative y from spreading its sign bits into the half
    // that holds x.
    std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32) |
                        static_cast<std::uint32_t>(y);
    key *= 0x9E3779B97F4A7C15ull;
    // Starts from the upper half of the product, where the bits of both coordinates are mixed, and
    // steps linearly with wraparound.
    for (std::size_t i = (key >> 32) & mask_;; i = (i + 1) & mask_) {
      int& s = slots_[i];
      if (s < 0 || (kept[s].x == x && kept[s].y == y)) return s;
    }
  }

 private:
  std::vector<int> slots_;
  std::size_t mask_ = 0;
};

// The model's full name, "name.version": pose arbitration looks detections up by it.
std::string full_model_name(const Detection_Model& model) {
  return model.name() != nullptr ? model.name() : "";
}

}  // namespace

void Candidate_List::upsample_resolution(int code) {
  if (code < 1 || code > 3) ZVR_RAISE(ERR_UNIMPLEMENTED, kUpsample, 72);
  // A higher code means a finer grid. Refinement cannot be undone, so a list already finer than
  // wanted is refused below.
  const int wanted = 3 - code;
  if (resolution_ < wanted) ZVR_RAISE(ERR_UNIMPLEMENTED, kUpsample, 76);
  if (resolution_ == wanted) return;

  const int n = candidates_.count();
  const int children = 9 * n;
  Array_List<Candidate> kept(children);
  Position_Index index(children);
  for (const Candidate& c : candidates_) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        // Candidate (3, 5) yields x 5 to 7 and y 9 to 11. Its neighbour (4, 5) yields x 7 to 9, so
        // the column at x = 7 is reached twice.
        const Candidate child{2 * c.x + dx, 2 * c.y + dy, c.score, c.resolution - 1};
        int& slot = index.slot(kept, child.x, child.y);
        if (slot < 0) {
          // The count before the append is the index the child is about to get. Writing through
          // the reference records it in the table.
          slot = kept.count();
          kept.append(child);
        } else if (child.score > kept[slot].score) {
          // Only the score is raised; the entry keeps the place of its first appearance.
          kept[slot].score = child.score;
        }
      }
    }
  }
  --resolution_;
  if (resolution_ != wanted) ZVR_RAISE(ERR_UNIMPLEMENTED, kUpsample, 127);
  candidates_ = std::move(kept);
}

void Candidate_List::scale_scores(float factor) {
  for (Candidate& c : candidates_) c.score *= factor;
}

Candidate_List Candidate_List::pruned(float threshold) const {
  Array_List<Candidate> kept(candidates_.count());
  for (const Candidate& c : candidates_) {
    if (c.score >= threshold) kept.append(c);
  }
  return Candidate_List(std::move(kept), resolution_);
}

Array_List<Detected_Object> Candidate_List::to_detected_objects(const Detection_Model& model,
                                                                int level,
                                                                int levels_per_octave) const {
  // Level 4 with 4 levels per octave gives scale 2, level 6 about 2.83.
  const float scale = std::exp2(static_cast<float>(level) / static_cast<float>(levels_per_octave));
  // Centre in pixel indices: a 24-pixel window spans 0 to 23, so its middle is 11.5 before the
  // model's offset.
  const float x0 = (model.window_width - 1) * 0.5f + model.center_offset_x;
  const float y0 = (model.window_height - 1) * 0.5f + model.center_offset_y;
  const std::string name = full_model_name(model);
  Array_List<Detected_Object> detections(candidates_.count());
  Detected_Object d;
  d.width = model.window_width;
  d.height = model.window_height;
  d.scale_factor = scale;
  // Stored as a pointer, so the model has to outlive the detections.
  d.model = &model;
  d.set_model_name(name);
  for (const Candidate& c : candidates_) {
    const int k = 1 << c.resolution;
    // With x0 = 11.5, c.x = 3 at resolution 1 and scale 2, the result is (11.5 + 6) * 2 = 35.
    d.x = (x0 + static_cast<float>(c.x * k)) * scale;
    d.y = (y0 + static_cast<float>(c.y * k)) * scale;
    d.log_likelihood = c.score;
    d.confidence = (c.score - model.threshold_offset) * model.threshold_scale;
    detections.append(d);
  }
  return detections;
}
