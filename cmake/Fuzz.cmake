# libFuzzer targets built by g++ (see scripts/fuzz.sh and internal/transport/fuzz).
#
#   tarno_fuzz_corpus_test(<name> SOURCES <entry.cc> DEPS ... CORPUS <dir>)
#     Runs the fuzz entry over a saved corpus as an ordinary test in every build.
#   tarno_fuzzer(<name> SOURCES <entry.cc> DEPS ... INSTRUMENT <targets>)
#     With -DTARNO_FUZZ=ON only: the fuzzer itself, with coverage feedback from the
#     INSTRUMENT libraries, linked with LLVM's libFuzzer runtime.
include_guard(GLOBAL)

option(TARNO_FUZZ "build libFuzzer targets (see scripts/fuzz.sh)" OFF)
set(TARNO_FUZZ_SUPPORT ${CMAKE_SOURCE_DIR}/internal/transport/fuzz)

function(tarno_fuzz_corpus_test name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${TARNO_FUZZ_SUPPORT}/corpus_main.cc)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_test(NAME ${name} COMMAND ${name} ${ARG_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS "unit;sanitize" TIMEOUT 300)
endfunction()

# The runtime's __sanitizer_cov_trace_pc only says that it is not supported; weakened, it
# yields to the one in gcc_coverage.cc. Made once per build tree.
function(tarno_libfuzzer_runtime out)
  set(lib ${CMAKE_BINARY_DIR}/libfuzzer_gcc.a)
  if(NOT EXISTS ${lib})
    find_program(TARNO_CLANG clang REQUIRED)
    execute_process(COMMAND ${TARNO_CLANG} -print-runtime-dir
      OUTPUT_VARIABLE clang_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    find_file(TARNO_LIBFUZZER libclang_rt.fuzzer-x86_64.a
      PATHS ${clang_runtime_dir} NO_DEFAULT_PATH REQUIRED)
    execute_process(
      COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${TARNO_LIBFUZZER} ${lib}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(${out} ${lib} PARENT_SCOPE)
endfunction()

function(tarno_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INSTRUMENT" ${ARGN})
  if(NOT TARNO_FUZZ)
    return()
  endif()
  tarno_libfuzzer_runtime(libfuzzer)
  foreach(t IN LISTS ARG_INSTRUMENT)
    target_compile_options(${t} PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)
  endforeach()
  add_executable(${name} ${ARG_SOURCES} ${TARNO_FUZZ_SUPPORT}/gcc_coverage.cc)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${libfuzzer})
endfunction()
