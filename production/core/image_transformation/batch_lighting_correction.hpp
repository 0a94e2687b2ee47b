// Batch lighting correction: the gains of every surviving candidate window of a cascade stage,
// computed in one call before the stage's features are evaluated.
//
// The stage record says how (`lighting_correction`, the correction type), over which window
// (`window`, A: it bounds the candidates that are corrected and splits the gains of types 3 and
// 4) and from which pixels (`correction_region`, B). Type 2 reads, for the five regions of the
// compiled-in detection models, a fixed region chosen by B.x (and B.width) directly.
//
// THREADS: runs on the calling thread and only reads the plane and the stage; concurrent calls
// on one plane are safe.
#pragma once

#include "production/core/detection/models/candidate.hpp"
#include "production/core/detection/models/stage_meta_data.hpp"
#include "production/core/general/array.hpp"
#include "production/core/image_transformation/lighting_correction.hpp"
#include "production/core/types/matrix.hpp"

namespace batch_lighting_correction {

// One pair of gains per candidate, in candidate order, in a new array. A candidate's window
// corner is (x << resolution, y << resolution); a window that does not satisfy
// x_start ≤ x, x + A.width ≤ x_end, y_start ≤ y, y + A.height ≤ y_end gets (1, 1).
// Unknown correction types raise ERR_UNIMPLEMENTED at the first candidate inside the plane.
Array<lighting_correction::correction_t> apply(const Float_Matrix& plane,
                                               const Array<Candidate>& candidates,
                                               const Stage_Meta_Data& stage);

// The pair of gains of the window whose top-left corner is (x, y).
lighting_correction::correction_t compute_correction_values(const Float_Matrix& plane, int x, int y,
                                                            const Stage_Meta_Data& stage);

}  // namespace batch_lighting_correction
