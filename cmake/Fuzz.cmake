# Fuzz targets on one pattern (scripts/fuzz.sh runs them).
#
#   tarno_fuzz(<name> SOURCES entry.cc DEPS libs... CORPUS <dir> INSTRUMENT libs...)
#     <name>_corpus_test runs the fuzz entry (LLVMFuzzerTestOneInput) over the saved inputs
#     in <dir> as an ordinary unit test in every build (test/fuzz/corpus_main.cc). With
#     -DTARNO_FUZZ=ON it also builds <name>, the fuzzer: the code is compiled by the
#     project's compiler (g++) and linked with LLVM's libFuzzer runtime, because clang 14
#     cannot compile this code base; the INSTRUMENT libraries get sanitizer coverage for
#     the fuzzer's feedback (test/fuzz/gcc_coverage.cc). Binaries other than the fuzzers
#     cannot link those libraries in such a build tree.
option(TARNO_FUZZ "build libFuzzer targets (see scripts/fuzz.sh)" OFF)

if(TARNO_FUZZ)
  find_program(TARNO_CLANG clang REQUIRED)
  execute_process(COMMAND ${TARNO_CLANG} -print-runtime-dir
    OUTPUT_VARIABLE clang_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_file(TARNO_LIBFUZZER libclang_rt.fuzzer-x86_64.a
    PATHS ${clang_runtime_dir} NO_DEFAULT_PATH REQUIRED)
  # The runtime's __sanitizer_cov_trace_pc only says that it is not supported; weakened,
  # it yields to the one in gcc_coverage.cc.
  set(TARNO_LIBFUZZER_GCC ${CMAKE_BINARY_DIR}/libfuzzer_gcc.a)
  execute_process(
    COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${TARNO_LIBFUZZER}
      ${TARNO_LIBFUZZER_GCC}
    COMMAND_ERROR_IS_FATAL ANY)
endif()

function(tarno_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS;INSTRUMENT" ${ARGN})
  set(support ${CMAKE_SOURCE_DIR}/test/fuzz)

  add_executable(${name}_corpus_test ${ARG_SOURCES} ${support}/corpus_main.cc)
  target_link_libraries(${name}_corpus_test PRIVATE ${ARG_DEPS})
  add_test(NAME ${name}_corpus_test
    COMMAND ${name}_corpus_test ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  set_tests_properties(${name}_corpus_test PROPERTIES LABELS "unit;sanitize" TIMEOUT 300)

  if(TARNO_FUZZ)
    # A library may be defined in a folder read later (proto/ comes after internal/), so
    # its options are added once everything is read; EVAL fixes the names now.
    foreach(lib IN LISTS ARG_INSTRUMENT)
      cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
        CALL target_compile_options [[${lib}]] PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)")
    endforeach()
    add_executable(${name} ${ARG_SOURCES} ${support}/gcc_coverage.cc)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${TARNO_LIBFUZZER_GCC})
  endif()
endfunction()
