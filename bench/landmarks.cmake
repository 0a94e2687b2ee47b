# Landmark detection per face beside OpenCV's eye cascade over the same face crop.
find_library(OPENCV_OBJDETECT_LIBRARY opencv_objdetect)
if(OPENCV_OBJDETECT_LIBRARY)
  td_bench(landmarks DEPS core_detection td_opencv ${OPENCV_OBJDETECT_LIBRARY})
else()
  message(STATUS "landmarks_bench needs libopencv-objdetect-dev (scripts/install-bench-deps.sh)")
endif()
