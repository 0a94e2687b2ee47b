// Tests and benchmarks only: the literal grid refinement that Candidate_List::upsample_resolution
// must equal: the nine children of every parent, each searched for from the start of the kept
// list (quadratic), a position kept once with the best score.
#pragma once

#include <vector>

#include "production/core/detection/models/candidate.hpp"

namespace candidate_testing {

// The test programs are compiled without optimisation, where this scan of some 10^9 steps would
// take a minute of the suite on two cores: it is optimised on its own, and scans the kept list
// through a plain pointer so that no unoptimised iterator call sits in its inner loop.
#pragma GCC push_options
#pragma GCC optimize("O2")
inline std::vector<Candidate> literal_upsample(const std::vector<Candidate>& parents) {
  std::vector<Candidate> kept;
  kept.reserve(parents.size() * 9);
  for (const Candidate& c : parents) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const Candidate child{2 * c.x + dx, 2 * c.y + dy, c.score, c.resolution - 1};
        Candidate* const first = kept.data();
        Candidate* const last = first + kept.size();
        Candidate* k = first;
        while (k != last && !(k->x == child.x && k->y == child.y)) ++k;
        if (k == last) {
          kept.push_back(child);
        } else if (child.score > k->score) {
          k->score = child.score;
        }
      }
    }
  }
  return kept;
}
#pragma GCC pop_options

}  // namespace candidate_testing
