# The detection hot path beside OpenCV: image and wavelet pyramids, the dense first stage, the
# whole search on the planted-face models beside a cascade classifier, and
# each feature kernel beside its plain reference.
find_library(OPENCV_OBJDETECT_LIBRARY opencv_objdetect)
if(OPENCV_OBJDETECT_LIBRARY)
  td_bench(detection_pyramid DEPS core_detection planted_faces td_opencv ${OPENCV_OBJDETECT_LIBRARY})
else()
  message(STATUS "detection_pyramid_bench needs libopencv-objdetect-dev (scripts/install-bench-deps.sh)")
endif()
