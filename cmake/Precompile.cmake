# Precompiled headers. Every source of the tree parses the standard library and fmt, and
# test code GoogleTest too: over a second of each compile. Donor targets compile those
# headers once per build tree, one with the flags of library code and one with those of test
# code (its optimisation differs, see tarno_test_code), and targets reuse theirs.
#
# Only code compiled without optimisation does: test code in the default tree, everything in
# Debug trees (the sanitizers'). Optimised code reads the headers as text, because the
# compiler's inlining differs with a precompiled header (seen as a false -Warray-bounds in
# code that builds clean without one), and the programs we ship and measure stay built as
# they were. A header precompiled with other flags than a source's is refused by the
# compiler (-Winvalid-pch says so) and read as text: slower, never wrong. -DTARNO_PCH=OFF
# turns it all off.
option(TARNO_PCH "precompile the standard, fmt and GoogleTest headers for unoptimised code" ON)

set(tarno_pch_kinds)
if(TARNO_PCH)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(tarno_pch_kinds lib test)
  elseif(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND TARNO_TEST_OPTIMIZE STREQUAL "-O0")
    set(tarno_pch_kinds test)
  endif()
endif()

foreach(kind IN LISTS tarno_pch_kinds)
  set(donor tarno_pch_${kind})
  add_library(${donor} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/donor.cc)
  target_include_directories(${donor} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${donor} PRIVATE fmt::fmt)
  set_target_properties(${donor} PROPERTIES UNITY_BUILD OFF)
  if(kind STREQUAL "lib")
    target_precompile_headers(${donor} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/common.h)
  else()
    target_precompile_headers(${donor} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/test.h)
    target_link_libraries(${donor} PRIVATE GTest::gmock GTest::gtest)
    target_compile_options(${donor} PRIVATE ${tarno_test_optimize})
  endif()
endforeach()

# tarno_precompiled(<target> lib|test): <target> reuses the donor's precompiled headers, when
# this tree has that donor. They hold fmt, compiled as fmt's users are (FMT_SHARED), so
# <target> is compiled so too even when none of its own sources uses fmt; otherwise the
# compiler would refuse them.
function(tarno_precompiled target kind)
  if(kind IN_LIST tarno_pch_kinds)
    target_precompile_headers(${target} REUSE_FROM tarno_pch_${kind})
    target_link_libraries(${target} PRIVATE fmt::fmt)
  endif()
endfunction()
