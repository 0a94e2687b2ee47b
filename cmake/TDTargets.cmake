# Small helpers that give every folder the same shape: one library target named after
# the folder, its tests in <name>_test, its fuzz targets in <name>_fuzz_<file>.

# Adds each named child folder (or, with no names, every child folder) that has a CMakeLists.txt.
function(td_add_child_dirs)
  if(ARGN)
    set(children ${ARGN})
  else()
    file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
  endif()
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# td_library(<name> [OBJECT] [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Builds the folder's *.cpp (tests and fuzz targets excepted) into a static library,
# or an object library with OBJECT (for code that ends up inside a shared library).
function(td_library name)
  cmake_parse_arguments(A "OBJECT" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  if(A_OBJECT)
    set(kind OBJECT)
  else()
    set(kind STATIC)
  endif()
  if(sources)
    add_library(${name} ${kind} ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/InternalLibs)
  if(A_DEPS)
    target_link_libraries(${name} ${scope} ${A_DEPS})
  endif()
  if(A_PRIVATE_DEPS AND sources)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# td_tests(<name> [DEPS <targets...>] [LABELS <labels...>])
# Builds every *_test.cpp of the folder into <name>_test and registers its cases with ctest.
function(td_tests name)
  if(NOT TD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_test ${tests})
  target_link_libraries(${name}_test PRIVATE ${name} ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    TD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(labels ${name} ${A_LABELS})
  gtest_discover_tests(${name}_test
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
  td_test_environment(${name}_test)
endfunction()

# td_test_environment(<test target>): the environment of the target's discovered tests.  Under
# sanitizers any report fails the test, and a huge allocation reports bad_alloc as it does
# outside them (tests check that path).  Set once the tests are discovered: passed through
# gtest_discover_tests, the list would be split and only its first variable set.
function(td_test_environment target)
  set(tsan_options allocator_may_return_null=1 halt_on_error=1 history_size=7
                   suppress_equal_addresses=0
                   suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp)
  list(JOIN tsan_options ":" tsan_options)
  set(environment "ASAN_OPTIONS=allocator_may_return_null=1"
                  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
                  "TSAN_OPTIONS=${tsan_options}")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${environment}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# td_fuzz(<name> DEPS <targets...>): each *_fuzz.cpp becomes a libFuzzer program.
function(td_fuzz name)
  if(NOT TD_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(src IN LISTS fuzzers)
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_compile_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${stem} PRIVATE ${name} ${A_DEPS})
  endforeach()
endfunction()

# Flags of the face library and the raw-image library: results there are specified to the
# bit, so the compiler may not fuse multiplies and adds or reorder floating-point sums.
function(td_exact_float_math)
  add_compile_options(-ffp-contract=off -fno-fast-math)
endfunction()
