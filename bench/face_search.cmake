# The whole face search of a synthetic head set on a photograph, ours alone until models trained
# on planted faces give a peer the same work, per phase and per thread count.
find_library(OPENCV_OBJDETECT_LIBRARY opencv_objdetect)
find_library(OPENCV_IMGCODECS_LIBRARY opencv_imgcodecs)
if(OPENCV_OBJDETECT_LIBRARY AND OPENCV_IMGCODECS_LIBRARY)
  td_bench(face_search DEPS core_detection td_opencv ${OPENCV_OBJDETECT_LIBRARY}
           ${OPENCV_IMGCODECS_LIBRARY})
else()
  message(STATUS "face_search_bench needs libopencv-objdetect-dev (scripts/install-bench-deps.sh)")
endif()
