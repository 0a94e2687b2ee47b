# The whole face search on a photograph: a synthetic head set, ours alone, per phase and per
# thread count; the planted-face models on the photo with faces planted on it beside a trained
# cascade on the same photo.
find_library(OPENCV_OBJDETECT_LIBRARY opencv_objdetect)
find_library(OPENCV_IMGCODECS_LIBRARY opencv_imgcodecs)
if(OPENCV_OBJDETECT_LIBRARY AND OPENCV_IMGCODECS_LIBRARY)
  td_bench(face_search DEPS core_detection planted_faces td_opencv ${OPENCV_OBJDETECT_LIBRARY}
           ${OPENCV_IMGCODECS_LIBRARY})
else()
  message(STATUS "face_search_bench needs libopencv-objdetect-dev (scripts/install-bench-deps.sh)")
endif()
