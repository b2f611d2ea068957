# cmake -DPROGRAM=<test program> -DENTRIES=<file> -P test_partition.cmake
#
# Run after each link of a shared test program (tarno_test_program in Tarno.cmake). ENTRIES
# holds one line per CTest entry: its name and its --gtest_filter. Every test the program
# holds must be selected by exactly one entry, and every entry must select some test: a
# test no entry selects would never run, and an entry selecting none would pass for nothing.

# The program's tests as Suite.Test names, from --gtest_list_tests ("Suite." lines, then
# indented test names; either may carry a "  # GetParam() = ..." comment).
function(list_tests out)
  execute_process(COMMAND ${PROGRAM} --gtest_list_tests ${ARGN}
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests ${ARGN} failed (${rc}): ${err}")
  endif()
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(tests)
  set(suite)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "  #.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*\\.)$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)$")
      list(APPEND tests "${suite}${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

list_tests(all)
if(NOT all)
  message(FATAL_ERROR "${PROGRAM}: holds no tests")
endif()
set(seen)
file(STRINGS ${ENTRIES} entries)
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^([^ ]+) (.+)$" _ "${entry}")
  set(name ${CMAKE_MATCH_1})
  list_tests(selected --gtest_filter=${CMAKE_MATCH_2})
  if(NOT selected)
    message(FATAL_ERROR "${PROGRAM}: the filter of test ${name} selects no test")
  endif()
  foreach(t IN LISTS selected)
    list(FIND seen "${t}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${PROGRAM}: ${t} is selected by two tests, ${name} and another")
    endif()
  endforeach()
  list(APPEND seen ${selected})
endforeach()
foreach(t IN LISTS all)
  list(FIND seen "${t}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM}: ${t} is selected by no CTest entry: its suite was not "
      "found in the sources (a macro that defines tests?)")
  endif()
endforeach()
