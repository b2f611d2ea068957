# Helpers that keep each package's CMakeLists.txt to a few lines.
#
#   tarno_library(<target> SOURCES a.cc b.cc DEPS other_targets...)
#     A static library for one package folder; the repository root is its include root,
#     so headers are included as "internal/base/error.h".
#
#   tarno_test(<target> LABEL unit|integration|netns|browser SOURCES x_test.cc DEPS ...
#              [TIMEOUT s] [PROGRAM <program>])
#     A GoogleTest program registered with CTest under that label. With PROGRAM, the sources
#     join the test program <program>, shared by the other tests of the package that name
#     it, and the CTest entry <target> runs that program on the test suites of its own
#     sources only (see tarno_test_program below).
# Test code (test programs and the test-only libraries under test/) is compiled with -O0 in
# the default RelWithDebInfo tree: it is half of all compile time there and -O0 makes it
# ~30 % cheaper, while the code under test stays at the tree's -O2. Debug trees (the
# sanitizers') are at -O0 throughout; Release trees (benchmarks) are left alone.
set(TARNO_TEST_OPTIMIZE "-O0" CACHE STRING "optimisation of test code in RelWithDebInfo trees")

# The compile options of test code; its precompiled headers (cmake/Precompile.cmake) are
# compiled with them too, or the compiler would refuse them.
set(tarno_test_optimize $<$<CONFIG:RelWithDebInfo>:${TARNO_TEST_OPTIMIZE}>)

function(tarno_test_code target)
  target_compile_options(${target} PRIVATE ${tarno_test_optimize})
  tarno_precompiled(${target} test)
endfunction()

function(tarno_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tarno_precompiled(${name} lib)
endfunction()

# Shared test programs. Every test source costs a link and a parse of GoogleTest and the
# package's headers when it is a program of its own; the tests of a package that share one
# program compile in unity batches and link once. Each CTest entry still runs in a process
# of its own, on a --gtest_filter naming the test suites found in its sources, so what an
# entry runs is exactly what its own program ran. The suites are read from the sources here;
# a source (other than a *_testutil.cc) without suites, or a suite or instantiation prefix
# found in the sources of two entries of one program, stops the configuration: a filter
# could then run none, or other entries', of the tests. After each link the program checks
# that the entries' filters split its full test list exactly (test_partition.cmake). Tests
# that also run under the sanitizers share a program only with each other: the sanitizer
# trees build those programs alone, and should compile no test they do not run.
#
#   tarno_test_program(<program> <kind: gtest|netns> <entry> SOURCES ... DEPS ...)
#     Adds the entry's sources and libraries to <program> (made on first use) and sets
#     <entry>_COMMAND in the caller to the command line of the entry.
function(tarno_test_suites out_suites out_names)
  set(suites)
  set(names)
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(macros "TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|TYPED_TEST_SUITE_P")
    string(APPEND macros "|INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P")
    set(id "[A-Za-z_][A-Za-z0-9_]*")
    file(STRINGS ${path} lines REGEX "^[ \t]*(${macros})[ \t]*\\(")
    # The filters follow the sources: a suite added to a source re-runs the configure step
    # (about a second) instead of failing the program's check after its link.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    set(found)
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[ \t]*([A-Z_]+)[ \t]*\\([ \t]*(${id})[ \t]*(,[ \t]*(${id}))?")
        message(FATAL_ERROR "${path}: cannot read the test suite of: ${line}")
      endif()
      set(macro ${CMAKE_MATCH_1})
      set(first ${CMAKE_MATCH_2})
      set(second ${CMAKE_MATCH_4})
      if(macro MATCHES "^INSTANTIATE_")
        # Prefix/Suite.Test/param: both names select tests of this source.
        if(NOT second)
          message(FATAL_ERROR "${path}: the suite is not on the line of ${macro}: ${line}")
        endif()
        list(APPEND found ${second})
        list(APPEND names ${first})
      else()
        list(APPEND found ${first})
      endif()
    endforeach()
    if(NOT found AND NOT src MATCHES "_testutil\\.cc$")
      message(FATAL_ERROR "${path}: no test suites found (TEST, TEST_F, TEST_P, TYPED_TEST...): "
        "a filter on them would run no test")
    endif()
    list(APPEND suites ${found})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(APPEND names ${suites})
  list(REMOVE_DUPLICATES names)
  set(${out_suites} ${suites} PARENT_SCOPE)
  set(${out_names} ${names} PARENT_SCOPE)
endfunction()

function(tarno_test_program program kind entry)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(entries_file ${CMAKE_CURRENT_BINARY_DIR}/${program}.entries)
  if(NOT TARGET ${program})
    if(kind STREQUAL "netns")
      add_executable(${program} ${CMAKE_SOURCE_DIR}/test/netns/netns_main.cc)
      target_link_libraries(${program} PRIVATE tarno_netns_harness GTest::gmock GTest::gtest)
    else()
      add_executable(${program})
      target_link_libraries(${program} PRIVATE GTest::gmock GTest::gtest_main)
    endif()
    tarno_test_code(${program})
    set_target_properties(${program} PROPERTIES TARNO_TEST_KIND ${kind} TARNO_TEST_NAMES "")
    file(WRITE ${entries_file} "")
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DENTRIES=${entries_file}
        -P ${CMAKE_SOURCE_DIR}/cmake/test_partition.cmake
      VERBATIM)
  endif()
  get_target_property(have_kind ${program} TARNO_TEST_KIND)
  if(NOT have_kind STREQUAL kind)
    message(FATAL_ERROR "${entry}: test program ${program} is a ${have_kind} program, not ${kind}")
  endif()
  tarno_test_suites(suites names ${ARG_SOURCES})
  if(NOT suites)
    message(FATAL_ERROR "${entry}: no test suites found in ${ARG_SOURCES}")
  endif()
  get_target_property(taken ${program} TARNO_TEST_NAMES)
  foreach(n IN LISTS names)
    list(FIND taken "${n}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${entry}: test suite or prefix ${n} is also in another entry of "
        "${program}; rename one so that each entry's filter selects its own tests only")
    endif()
  endforeach()
  list(APPEND taken ${names})
  set_target_properties(${program} PROPERTIES TARNO_TEST_NAMES "${taken}")
  target_sources(${program} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  # Suite.Test; Prefix/Suite.Test/n (value-parameterised); Suite/n.Test and
  # Prefix/Suite/n.Test (typed).
  set(patterns)
  foreach(s IN LISTS suites)
    list(APPEND patterns "${s}.*" "*/${s}.*" "${s}/*" "*/${s}/*")
  endforeach()
  list(JOIN patterns ":" filter)
  file(APPEND ${entries_file} "${entry} ${filter}\n")
  # The entry's name stays a build target (scripts/sanitize.sh builds tests by their names).
  add_custom_target(${entry})
  add_dependencies(${entry} ${program})
  set(${entry}_COMMAND ${program} --gtest_filter=${filter} PARENT_SCOPE)
endfunction()

function(tarno_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROGRAM" "LABEL;SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_PROGRAM)
    tarno_test_program(${ARG_PROGRAM} gtest ${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
    add_test(NAME ${name} COMMAND ${${name}_COMMAND})
  else()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    tarno_test_code(${name})
    add_test(NAME ${name} COMMAND ${name})
  endif()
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

#   tarno_netns_test(<target> SOURCES x_netns_test.cc DEPS ... [TIMEOUT s] [PROGRAM <program>])
#     A GoogleTest program on the network-namespace harness (test/netns), labelled netns. It
#     needs root; without it, it reports every test skipped and CTest counts it skipped.
#     PROGRAM shares one such program between a package's netns tests, as for tarno_test.
function(tarno_netns_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROGRAM" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_PROGRAM)
    tarno_test_program(${ARG_PROGRAM} netns ${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
    add_test(NAME ${name} COMMAND ${${name}_COMMAND})
  else()
    add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/test/netns/netns_main.cc)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarno_netns_harness GTest::gmock GTest::gtest)
    tarno_test_code(${name})
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS netns TIMEOUT ${ARG_TIMEOUT}
    SKIP_REGULAR_EXPRESSION "netns: skipped:"
    ENVIRONMENT "TARNO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
