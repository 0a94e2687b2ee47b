// When an OpenMP loop over output rows is worth a team of threads.
//
// Small planes (face chips, landmark windows) cost less than forking a team; the loops run on
// the calling thread for them. Every row is computed the same way either way, so the results
// do not depend on this choice.
#pragma once

inline constexpr long long kMinParallelSamples = 16384;

inline bool parallel_worthwhile(long long samples) { return samples >= kMinParallelSamples; }
