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

# Precompiled headers: most of a compile of ours is spent in the same few library headers.
# A target of three files or more (in a unity build: of four compiles or more) precompiles the
# heavy library headers (Boost, OpenCV, GoogleTest) that two or more of its files include,
# directly or through our own headers, with the standard headers that half of its files
# include; a target that uses no heavy header is left alone, since a precompiled header of a
# few standard ones costs about what it saves. Only headers in <...> are taken, so the
# precompiled header is the same in every clone. Files with options of their own (an -O3
# kernel) are compiled without it. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns it off (a build
# that way shows a file that forgot an include the others bring in).
set(TD_PCH_HEAVY_REGEX "^(boost|opencv2|gtest|gmock)/" CACHE STRING
    "Library headers (<...>) worth precompiling for a target when two of its files use them")
mark_as_advanced(TD_PCH_HEAVY_REGEX)

# The heavy library headers that one of our files includes, directly or through the headers of
# ours it includes ("..." resolved beside it, at the root or under InternalLibs). Each file is
# read once per configure.
function(td_heavy_headers_of file out)
  get_property(known GLOBAL PROPERTY td_heavy_of_${file} SET)
  if(known)
    get_property(heavy GLOBAL PROPERTY td_heavy_of_${file})
    set(${out} ${heavy} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY td_heavy_of_${file} "")  # an include cycle ends here
  cmake_path(GET file PARENT_PATH dir)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
  set(heavy)
  foreach(line IN LISTS lines)
    if(line MATCHES "<([^>]+)>")
      set(name ${CMAKE_MATCH_1})
      if(name MATCHES "${TD_PCH_HEAVY_REGEX}")
        list(APPEND heavy ${name})
      endif()
    elseif(line MATCHES "\"([^\"]+)\"")
      set(name ${CMAKE_MATCH_1})
      foreach(base IN ITEMS ${dir} ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/InternalLibs)
        if(EXISTS ${base}/${name} AND NOT IS_DIRECTORY ${base}/${name})
          cmake_path(NORMAL_PATH base)
          set(included ${base}/${name})
          cmake_path(NORMAL_PATH included)
          td_heavy_headers_of(${included} inner)
          list(APPEND heavy ${inner})
          break()
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES heavy)
  set_property(GLOBAL PROPERTY td_heavy_of_${file} "${heavy}")
  set(${out} ${heavy} PARENT_SCOPE)
endfunction()

function(td_precompile_common_headers target)
  # Runs when the folder's CMakeLists.txt is done, so the file options it sets are seen.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL td_precompile_common_headers_now ${target})")
endfunction()

function(td_precompile_common_headers_now target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(files 0)
  set(lone 0)  # files compiled alone in a unity build
  set(headers)  # each header once per file that includes it
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir})
    get_source_file_property(own_options ${src} COMPILE_OPTIONS)
    get_source_file_property(own_flags ${src} COMPILE_FLAGS)
    if(own_options OR own_flags)
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      continue()
    endif()
    math(EXPR files "${files} + 1")
    get_source_file_property(own_definitions ${src} COMPILE_DEFINITIONS)
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(own_definitions OR alone)
      math(EXPR lone "${lone} + 1")
    endif()
    file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
    set(in_file)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^<]*<([^>]+)>.*$" "\\1" header "${line}")
      # Library headers we weigh, and the standard library's (no file extension).
      if(header MATCHES "${TD_PCH_HEAVY_REGEX}" OR header MATCHES "^[a-z_]+$")
        list(APPEND in_file ${header})
      endif()
    endforeach()
    td_heavy_headers_of(${src} through_ours)
    list(APPEND in_file ${through_ours})
    list(REMOVE_DUPLICATES in_file)
    list(APPEND headers ${in_file})
  endforeach()
  if(files LESS 3)
    return()
  endif()
  # In a unity build a batch reads the headers once for all its files: a precompiled header
  # costs about what it saves across three compiles and pays from four.
  get_target_property(unity ${target} UNITY_BUILD)
  if(unity)
    get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
    if(batch LESS 1)  # 0: one batch
      set(batch ${files})
    endif()
    math(EXPR compiles "${lone} + (${files} - ${lone} + ${batch} - 1) / ${batch}")
    if(compiles LESS 4)
      return()
    endif()
  endif()
  math(EXPR half "(${files} + 1) / 2")
  set(common)
  set(heavy FALSE)
  set(distinct ${headers})
  list(REMOVE_DUPLICATES distinct)
  foreach(header IN LISTS distinct)
    set(users 0)
    foreach(used IN LISTS headers)
      if(used STREQUAL header)
        math(EXPR users "${users} + 1")
      endif()
    endforeach()
    if(header MATCHES "${TD_PCH_HEAVY_REGEX}" AND users GREATER_EQUAL 2)
      set(heavy TRUE)
    elseif(users LESS 2 OR users LESS half)
      continue()
    endif()
    list(APPEND common ${header})
  endforeach()
  if(NOT heavy)
    return()
  endif()
  list(SORT common)
  foreach(header IN LISTS common)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>")
  endforeach()
endfunction()

# The test programs' own files are compiled without optimisation: they only drive the code
# under test, which keeps the flags it ships with, and most of a build's time would otherwise
# go into optimising them.
set(TD_TEST_COMPILE_OPTIONS -O0 CACHE STRING "Extra compile options of the *_test.cpp files")

# Unity builds: most of a compile of ours is spent on the headers and templates a file shares
# with the other files of its target, so a target's files are compiled in batches of
# TD_UNITY_BATCH, each batch one compile (a test program in about half the time, a library in
# about two thirds). A test file therefore keeps its local helpers in a namespace named after
# the file, so that two files of one batch never clash; a library file whose file-local names
# clash with another's is named in td_compile_alone by its folder. Files with compile options or
# definitions of their own are compiled alone. -DTD_UNITY_BUILD=OFF compiles every file alone
# (a build that way shows a file that forgot an include an earlier file of its batch brings in).
option(TD_UNITY_BUILD "Compile the files of a target in unity batches" ON)
# Batches of 16 rather than 8 took 15-25 % less compile time for the engine's larger rooms, in at
# most 1.7 GB per compile.
set(TD_UNITY_BATCH 16 CACHE STRING "Files per unity batch")
# A test program's files, unoptimised, spend most of their compile reading the headers of the
# code under test again: one batch per program takes some 40 % less CPU than batches of 8 (the
# peers' 19 test files: 80 s against 143 s, in 1.5 GB).  0 is one batch.
set(TD_TEST_UNITY_BATCH 0 CACHE STRING "Files per unity batch of a test program (0: one batch)")
mark_as_advanced(TD_UNITY_BATCH TD_TEST_UNITY_BATCH)

function(td_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${TD_UNITY_BUILD}
                        UNITY_BUILD_BATCH_SIZE ${TD_UNITY_BATCH})
endfunction()

# td_unity_batch(<target> <files>): another number of files per unity batch for the target (0: one
# batch).  Fewer files per batch shorten each compile but cost more in all: every batch reads and
# instantiates the same headers again.
function(td_unity_batch target files)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${files})
endfunction()

# td_compile_alone(<files...>): files of the current folder whose file-local names clash with
# another file's of their target; they are compiled alone, outside the unity batches.
function(td_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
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
  if(sources)
    td_unity_build(${name})
    td_precompile_common_headers(${name})
  endif()
endfunction()

# td_use_test_tree(<target>): gives a test or benchmark program td_tree::source_dir() and
# binary_dir() (cmake/test_tree.hpp), found when it runs: no compile holds a path of the clone.
function(td_use_test_tree target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_tree.cpp)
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
  td_use_test_tree(${name}_test)
  target_compile_options(${name}_test PRIVATE ${TD_TEST_COMPILE_OPTIONS})
  td_unity_build(${name}_test)
  td_unity_batch(${name}_test ${TD_TEST_UNITY_BATCH})
  td_precompile_common_headers(${name}_test)
  set(labels ${name} ${A_LABELS})
  # Listing the tests of a large sanitized program on a busy machine takes longer than the
  # default five seconds, and one listing that times out stops the whole ctest run.
  gtest_discover_tests(${name}_test
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
  td_test_environment(${name}_test)
endfunction()

# Nearly every test keeps a core busy while it runs; the engine's black boxes instead wait most
# of their time on the engines they start (one of them on a minute of the clock) and use a tenth
# of a core or less.  scripts/test.sh runs ctest with three test slots per core (-j) and a
# resource spec file of one "cores" slot per core and two "waits" slots per core: a busy test
# takes a core (TD_BUSY_TEST), a waiting one a wait (TD_WAITING_TEST), so that the waiting tests
# run beside the busy ones and neither kind crowds the other out.  A plain `ctest -jN` reads no
# spec file and ignores both.
set(TD_BUSY_TEST RESOURCE_GROUPS cores:1)
set(TD_WAITING_TEST RESOURCE_GROUPS waits:1)

# td_test_environment(<test target> [<test>...]): the environment and time limit of the target's
# discovered tests (only of the named ones, when named), and a core for each of the target's
# tests.  Under sanitizers any report fails the test, and a huge allocation reports bad_alloc as
# it does outside them (tests check that path).
# Set once the tests are discovered: passed through gtest_discover_tests, the list would be
# split and only its first variable set.
function(td_test_environment target)
  td_write_test_environment(${target} TESTS ${ARGN})
endfunction()

# td_long_tests([OF <test target>] <test> <seconds> [<test> <seconds>...]): the tests that run
# longest, with their seconds on two busy cores; OF names the test program whose discovered
# cases they are.  ctest starts the costliest tests first, but a fresh tree has no times of its
# own yet: without these it starts them in the order they were declared, and a run on two cores
# could end on one of them alone.
function(td_long_tests)
  if(NOT TD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OF" "")
  set(costs ${arg_UNPARSED_ARGUMENTS})
  set(lines "")
  while(costs)
    list(POP_FRONT costs test seconds)
    if(arg_OF)
      string(APPEND lines "  set_tests_properties(${test} PROPERTIES COST ${seconds})\n")
    else()
      set_tests_properties(${test} PROPERTIES COST ${seconds})
    endif()
  endwhile()
  if(arg_OF)
    # Set once the tests are discovered, as td_write_test_environment does.
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${arg_OF}_costs.cmake)
    file(WRITE ${file} "if(${arg_OF}_TESTS)\n${lines}endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
endfunction()

# td_tests_fork_after_threads(<test target> <test>...): tests whose child, forked while threads
# run, starts threads of its own.  The thread sanitizer refuses that by default, as such a
# child may deadlock on a lock another thread held at the fork; these children are killed by
# their test or end by themselves, under the test's time limit.
function(td_tests_fork_after_threads target)
  td_write_test_environment(${target} TSAN die_after_fork=0 TESTS ${ARGN})
endfunction()

# td_tests_leaking_in_foreign_libraries(<test target> [<test>...]): tests whose calls reach
# libraries that lose memory of their own (cmake/lsan.supp).  Those libraries are built without
# frame pointers, so the quick unwinder stops inside them and a suppression finds none of the
# frames it names: their allocations are unwound in full, which is slower.
function(td_tests_leaking_in_foreign_libraries target)
  td_write_test_environment(${target} ASAN fast_unwind_on_malloc=0 TESTS ${ARGN})
endfunction()

# td_tests_filling_the_descriptor_table(<test target> <test>...): tests that leave the process
# no free file descriptor for a while.  The undefined-behaviour sanitizer checks an object's
# dynamic type by reading its vtable through a pipe, which it cannot open then, and reports
# every first check of a type in that time as a wrong type (cmake/ubsan-no-descriptors.supp).
function(td_tests_filling_the_descriptor_table target)
  td_write_test_environment(${target}
    UBSAN suppressions=${PROJECT_SOURCE_DIR}/cmake/ubsan-no-descriptors.supp TESTS ${ARGN})
endfunction()

# td_write_test_environment(<test target> [TSAN|ASAN|UBSAN <option>...] [TESTS <test>...]): the
# sanitizers' options of the target's tests (of the named ones only, when named), beyond the
# ones every test gets.
function(td_write_test_environment target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TSAN;ASAN;UBSAN;TESTS")
  set(tsan_options allocator_may_return_null=1 halt_on_error=1 history_size=7
                   suppress_equal_addresses=0
                   suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp ${arg_TSAN})
  set(asan_options allocator_may_return_null=1 ${arg_ASAN})
  set(ubsan_options halt_on_error=1 print_stacktrace=1 ${arg_UBSAN})
  foreach(kind tsan asan ubsan)
    list(JOIN ${kind}_options ":" ${kind}_options)
  endforeach()
  set(environment "ASAN_OPTIONS=${asan_options}"
                  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp"
                  "UBSAN_OPTIONS=${ubsan_options}"
                  "TSAN_OPTIONS=${tsan_options}")
  # Sanitized code runs many times slower, and the limits only guard against hangs.
  set(guard "")
  if(TD_SANITIZE)
    set(guard " TIMEOUT 1800")
  endif()
  set(tests "\${${target}_TESTS}")
  set(name ${target})
  if(arg_TESTS)
    list(JOIN arg_TESTS " " tests)
    string(MAKE_C_IDENTIFIER "${target}_${arg_TESTS}" name)
  endif()
  # The whole program's tests are busy ones (TD_BUSY_TEST).
  set(busy "")
  if(NOT arg_TESTS)
    list(JOIN TD_BUSY_TEST " " busy)
    set(busy " ${busy}")
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(${tests} PROPERTIES ENVIRONMENT [==[${environment}]==]${guard}${busy})\n"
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
