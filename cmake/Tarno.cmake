# Helpers that keep each package's CMakeLists.txt to a few lines.
#
#   tarno_library(<target> SOURCES a.cc b.cc DEPS other_targets...)
#     A static library for one package folder; the repository root is its include root,
#     so headers are included as "internal/base/error.h".
#
#   tarno_test(<target> LABEL unit|integration|netns|browser SOURCES x_test.cc DEPS ...)
#     A GoogleTest program registered with CTest under that label.
# Test code (test programs and the test-only libraries under test/) is compiled with -O0 in
# the default RelWithDebInfo tree: it is half of all compile time there and -O0 makes it
# ~30 % cheaper, while the code under test stays at the tree's -O2. Debug trees (the
# sanitizers') are at -O0 throughout; Release trees (benchmarks) are left alone.
set(TARNO_TEST_OPTIMIZE "-O0" CACHE STRING "optimisation of test code in RelWithDebInfo trees")

function(tarno_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:${TARNO_TEST_OPTIMIZE}>)
endfunction()

function(tarno_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(tarno_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABEL;SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  tarno_test_code(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TARNO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

#   tarno_fuzz(<target> SOURCES entry.cc DEPS libs... COVER libs... CORPUS <dir>)
#     A libFuzzer entry (LLVMFuzzerTestOneInput). In every build, test <target>_corpus_test
#     runs it over the saved inputs in CORPUS. With -DTARNO_FUZZ=ON (scripts/fuzz.sh) the
#     fuzzer <target> is built too, and the COVER libraries get coverage instrumentation;
#     other programs cannot link those libraries in such a build tree.
option(TARNO_FUZZ "build libFuzzer targets (see scripts/fuzz.sh)" OFF)

function(tarno_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS;COVER" ${ARGN})
  add_executable(${name}_corpus_test ${ARG_SOURCES})
  target_link_libraries(${name}_corpus_test PRIVATE ${ARG_DEPS} tarno_fuzz_corpus_main)
  add_test(NAME ${name}_corpus_test COMMAND ${name}_corpus_test ${ARG_CORPUS})
  set_tests_properties(${name}_corpus_test PROPERTIES LABELS "unit;sanitize" TIMEOUT 300)
  if(TARNO_FUZZ)
    # Every library exists by now: fuzz folders are read after the packages (CMakeLists.txt).
    foreach(lib IN LISTS ARG_COVER)
      target_compile_options(${lib} PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)
    endforeach()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarno_fuzz_engine)
  endif()
endfunction()

#   tarno_netns_test(<target> SOURCES x_netns_test.cc DEPS ...)
#     A GoogleTest program on the network-namespace harness (test/netns), labelled netns. It
#     needs root; without it, it reports every test skipped and CTest counts it skipped.
function(tarno_netns_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/test/netns/netns_main.cc)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarno_netns_harness GTest::gmock GTest::gtest)
  tarno_test_code(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS netns TIMEOUT ${ARG_TIMEOUT}
    SKIP_REGULAR_EXPRESSION "netns: skipped:"
    ENVIRONMENT "TARNO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
