# Candidate refinement beside the literal quadratic de-duplication, and convex quad intersection
# beside Boost.Geometry.
td_bench(detection DEPS core_detection Boost::boost)
