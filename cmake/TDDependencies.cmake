# Third-party packages, all from Debian's -dev packages (scripts/install-deps.sh).
# Their headers are included as SYSTEM so that their warnings do not count as ours.
set(CMAKE_NO_SYSTEM_FROM_IMPORTED OFF)

find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS program_options thread chrono filesystem date_time system)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
find_package(EXPAT REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(PkgConfig REQUIRED)
pkg_check_modules(EXEMPI REQUIRED IMPORTED_TARGET exempi-2.0)
pkg_check_modules(LIBEXIF REQUIRED IMPORTED_TARGET libexif)
pkg_check_modules(LIBGPHOTO2 REQUIRED IMPORTED_TARGET libgphoto2)

# Only OpenCV's core and imgproc packages are installed; Debian ships its CMake config in the
# meta package that pulls all of OpenCV, so the two libraries are found directly.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
add_library(td_opencv INTERFACE)
target_include_directories(td_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(td_opencv INTERFACE ${OPENCV_IMGPROC_LIBRARY} ${OPENCV_CORE_LIBRARY})

if(TD_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
