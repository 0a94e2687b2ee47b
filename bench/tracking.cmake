# Matching tracks to candidates beside Boost.Geometry overlap costs and the same solver;
# shot-boundary scoring beside calcHist; tracker frames; face-image chips and JPEG beside
# warpAffine and imencode (libopencv-imgcodecs-dev, scripts/install-bench-deps.sh).
find_library(OPENCV_IMGCODECS_LIBRARY opencv_imgcodecs REQUIRED)
td_bench(tracking DEPS core_tracking Boost::boost td_opencv ${OPENCV_IMGCODECS_LIBRARY})
