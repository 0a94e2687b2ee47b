# The face-library layer's clusters and face crop beside std::stable_sort + boost::disjoint_sets
# and cv::warpAffine.
td_bench(zvr DEPS zvr td_opencv Boost::boost)
target_include_directories(zvr_bench PRIVATE ${PROJECT_SOURCE_DIR})
