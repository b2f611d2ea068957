# libFuzzer targets.
#
#   tarno_fuzz(<name> SOURCES <entry.cc...> DEPS <libraries...>
#              INSTRUMENT <libraries...> CORPUS <directory>)
#
# Adds the test <name>_corpus_test, which runs the fuzz entry (LLVMFuzzerTestOneInput) over
# every saved input in CORPUS in every build, with or without a fuzzer. With
# -DTARNO_FUZZ=ON (scripts/fuzz.sh sets that up) it also builds the fuzzer <name>: the
# INSTRUMENT libraries get sanitizer coverage and the entry is linked with LLVM's libFuzzer
# runtime (package libclang-rt-14-dev). The project's compiler (g++) does the compiling,
# because clang 14 cannot compile this code base: it lacks the C++23 features that
# libstdc++ 12's <expected> needs. test/fuzz holds the corpus runner and the coverage shim.
option(TARNO_FUZZ "build libFuzzer targets (see scripts/fuzz.sh)" OFF)

# The libFuzzer runtime, with its __sanitizer_cov_trace_pc weakened: the runtime's own only
# says that it is not supported, and it must yield to the one in test/fuzz/gcc_coverage.cc.
function(tarno_fuzz_runtime out)
  find_program(TARNO_CLANG clang REQUIRED)
  execute_process(COMMAND ${TARNO_CLANG} -print-runtime-dir
    OUTPUT_VARIABLE runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_file(TARNO_LIBFUZZER libclang_rt.fuzzer-x86_64.a PATHS ${runtime_dir} NO_DEFAULT_PATH REQUIRED)
  set(weakened ${CMAKE_BINARY_DIR}/libfuzzer_gcc.a)
  execute_process(
    COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${TARNO_LIBFUZZER} ${weakened}
    COMMAND_ERROR_IS_FATAL ANY)
  set(${out} ${weakened} PARENT_SCOPE)
endfunction()

function(tarno_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS;INSTRUMENT" ${ARGN})
  set(support ${CMAKE_SOURCE_DIR}/test/fuzz)
  add_executable(${name}_corpus_test ${ARG_SOURCES} ${support}/corpus_main.cc)
  target_link_libraries(${name}_corpus_test PRIVATE ${ARG_DEPS})
  add_test(NAME ${name}_corpus_test COMMAND ${name}_corpus_test ${ARG_CORPUS})
  set_tests_properties(${name}_corpus_test PROPERTIES LABELS "unit;sanitize" TIMEOUT 300)
  if(TARNO_FUZZ)
    tarno_fuzz_runtime(libfuzzer)
    # Coverage feedback comes from the code under test only. Binaries other than the fuzzers
    # cannot link these libraries in such a build tree. Folders read later define some of
    # them, so they are amended once everything is read; a deferred call expands variables
    # only when it runs, hence the names are written into it here.
    foreach(lib IN LISTS ARG_INSTRUMENT)
      cmake_language(EVAL CODE "
        cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL target_compile_options
          [[${lib}]] PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)")
    endforeach()
    add_executable(${name} ${ARG_SOURCES} ${support}/gcc_coverage.cc)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${libfuzzer})
  endif()
endfunction()
