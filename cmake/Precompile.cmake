# Precompiled headers. Every source of the tree parses the standard library and fmt, and
# test code GoogleTest too: over a second of each compile. Two donor targets compile those
# headers once per build tree, one with the flags of library code and one with those of
# test code (its optimisation differs, see tarno_test_code); the libraries and test
# programs reuse theirs (a sixth less compile time for a clean tree). A header precompiled
# with other flags than a source's is refused by the compiler (-Winvalid-pch says so), and
# the source then reads the headers as text: slower, never wrong. -DTARNO_PCH=OFF turns it
# off.
option(TARNO_PCH "precompile the standard, fmt and GoogleTest headers" ON)

if(TARNO_PCH)
  foreach(kind IN ITEMS lib test)
    set(donor tarno_pch_${kind})
    add_library(${donor} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/${kind}.cc)
    target_include_directories(${donor} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${donor} PRIVATE fmt::fmt)
    set_target_properties(${donor} PROPERTIES UNITY_BUILD OFF)
  endforeach()
  target_precompile_headers(tarno_pch_lib PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/common.h)
  target_precompile_headers(tarno_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/test.h)
  target_link_libraries(tarno_pch_test PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(tarno_pch_test PRIVATE
    $<$<CONFIG:RelWithDebInfo>:${TARNO_TEST_OPTIMIZE}>)
endif()

# tarno_precompiled(<target> lib|test): <target> reuses the donor's precompiled headers.
# Those hold fmt, compiled as fmt's users are (FMT_SHARED), so <target> is compiled so too
# even when none of its own sources uses fmt; otherwise the compiler refuses the header.
function(tarno_precompiled target kind)
  if(TARNO_PCH)
    target_precompile_headers(${target} REUSE_FROM tarno_pch_${kind})
    target_link_libraries(${target} PRIVATE fmt::fmt)
  endif()
endfunction()
