// First-stage dense evaluation: a model's first stage scored at every window position of a
// pyramid level at once.
//
// WHAT THIS REPRESENTS
//   The stage's single feature quantises the level's wavelet coefficients once into an image of
//   byte codes (1 to 13 for one coefficient cut by 12 thresholds, 1 to 125 for three cut by 4
//   each); a window anchored at (X, Y) of the grid of band 3 of level 2 then scores the sum,
//   row by row, of the table at each of its tw x th cells indexed by the code under that cell.
//   Anchors scoring strictly above the stage threshold become candidates of resolution 2, in
//   row-major order. All divisions truncate toward zero.
//
// ERRORS: a feature with a coefficient count other than 1 or 3, thresholds too short, a table
//   outside 4 to 8 columns and 5 to 10 rows or missing an entry for a code, or a coefficient
//   read outside its band raises ERR_IO_ERROR before anything is scored.
//
// THREADS: each call owns its working images and its list; model and transform are only read.
#pragma once

#include "production/core/detection/candidate_list.hpp"
#include "production/core/detection/models/detection_feature.hpp"
#include "production/core/general/rect.hpp"
#include "production/core/image_transformation/wavelet_transform.hpp"

namespace first_stage {

// The quarter-grid cells a pixel rectangle touches: x / 4 to (x + width - 1) / 4.
Rect_Generic<int> quarter_window(const Rect_Generic<int>& window);
// (x - 3) / 4 to (x + width + 2) / 4: the cells of a region of window centres, rounded outward.
Rect_Generic<int> quarter_region_outward(const Rect_Generic<int>& region);

// The anchors whose quartered stage window lies inside the level region and, unless the search
// region is the unbounded rectangle, whose window centre (rounded outward to the quarter grid)
// lies inside the search region. May be empty.
Rect_Generic<int> anchor_region(const Rect_Generic<int>& level_region,
                                const Rect_Generic<int>& stage_window,
                                const Rect_Generic<int>& search_region);

// The candidates of the stage over the transform (the plain or normalised one, as the stage
// reads); the list's resolution is 2.
Candidate_List evaluate_first_stage(const Stage_Model& stage, const Wavelet_Transform& transform,
                                    const Rect_Generic<int>& search_region);

}  // namespace first_stage
