// Tests and benchmarks only: the literal grid refinement that Candidate_List::upsample_resolution
// must equal: the nine children of every parent, each searched for from the start of the kept
// list (quadratic), a position kept once with the best score.
#pragma once

#include <vector>

#include "production/core/detection/models/candidate.hpp"

namespace candidate_testing {

inline std::vector<Candidate> literal_upsample(const std::vector<Candidate>& parents) {
  std::vector<Candidate> kept;
  kept.reserve(parents.size() * 9);
  for (const Candidate& c : parents) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const Candidate child{2 * c.x + dx, 2 * c.y + dy, c.score, c.resolution - 1};
        bool found = false;
        for (Candidate& k : kept) {
          if (k.x == child.x && k.y == child.y) {
            if (child.score > k.score) k.score = child.score;
            found = true;
            break;
          }
        }
        if (!found) kept.push_back(child);
      }
    }
  }
  return kept;
}

}  // namespace candidate_testing
