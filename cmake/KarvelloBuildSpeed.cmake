# The debug build links with lld when the compiler can use it: its programs and tests carry large
# debug information, which lld writes several times faster than the default linker.
# KARVELLO_FAST_LINK=OFF keeps the default linker.
#
# (A precompiled header was tried for the CLI and left out: at -O0 with debug information GCC
# spends its time generating code, not parsing, and a TU using the CLI's 170 MB precompiled
# header took as long or longer than without it. GoogleTest's header alone is another matter:
# see karvello_test_pch below.)
option(KARVELLO_FAST_LINK "Link debug builds with lld when it is installed" ${PROJECT_IS_TOP_LEVEL})

if(KARVELLO_FAST_LINK AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CROSSCOMPILING)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KARVELLO_HAVE_LLD)
  if(KARVELLO_HAVE_LLD)
    add_link_options($<$<CONFIG:Debug>:-fuse-ld=lld>)
  endif()
endif()

# karvello_unity(TARGET...): the target's sources compiled in batches of eight, one translation
# unit a batch. The tool's subcommands, the service and the virtual module share most of their
# template instantiations (CLI11's options, JSON, the standard library's containers), which
# GCC would otherwise instantiate and generate again in every file: batched, the tool's sources
# took a quarter of the compiler's time. KARVELLO_UNITY=OFF compiles file by file (scripts/tidy.sh
# expands the batches back into their files for clang-tidy either way).
option(KARVELLO_UNITY "Compile the tool's, the service's and the virtual module's sources in batches" ON)
function(karvello_unity)
  if(KARVELLO_UNITY)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# karvello_test_pch(TARGET...): the test executables share one precompiled <gtest/gtest.h>.
# Parsing it is about half of a small test's compile time (2.6 s of CPU for the SM4 test, 1.4 s
# with the header precompiled); the header is built once, in about 6 s. KARVELLO_TEST_PCH=OFF
# compiles without it. The header's owner is an empty program with the tests' flags, since a
# precompiled header is only used by compilations with the same code generation options. Debug
# builds only (the suite's and the sanitizers'): an optimised build spends its time generating
# code, and GCC 12 at -O2 warns of an out-of-bounds copy inside std::string in one test with the
# header precompiled and not without it.
option(KARVELLO_TEST_PCH "Compile the tests of debug builds with a precompiled GoogleTest header" ON)
function(karvello_test_pch)
  if(NOT KARVELLO_TEST_PCH OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  if(NOT TARGET karvello_test_pch)
    file(WRITE ${PROJECT_BINARY_DIR}/karvello_test_pch.cpp "int main() { return 0; }\n")
    add_executable(karvello_test_pch ${PROJECT_BINARY_DIR}/karvello_test_pch.cpp)
    target_link_libraries(karvello_test_pch PRIVATE GTest::gtest)
    karvello_warnings(karvello_test_pch)
    target_precompile_headers(karvello_test_pch PRIVATE <gtest/gtest.h>)
  endif()
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM karvello_test_pch)
  endforeach()
endfunction()
