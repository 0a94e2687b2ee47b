# Matching tracks to candidates (gated overlap costs plus the optimal assignment) beside the same
# costs from Boost.Geometry's polygon intersection and the same solver.
td_bench(tracking DEPS core_tracking Boost::boost td_opencv)
