# The face library through its shared object on the planted-faces world: detection cost per
# megapixel at three photo sizes beside OpenCV's frontal-face cascade on the same photo and
# threads, and zvr_get_completed_tracks.
find_library(OPENCV_OBJDETECT_LIBRARY opencv_objdetect)
if(OPENCV_OBJDETECT_LIBRARY)
  td_bench(planted_faces DEPS zentrova_sdk zentrova_raw_image planted_faces td_opencv
           ${OPENCV_OBJDETECT_LIBRARY})
else()
  message(STATUS "planted_faces_bench needs libopencv-objdetect-dev (scripts/install-bench-deps.sh)")
endif()
