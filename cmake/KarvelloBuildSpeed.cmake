# The debug build links with lld when the compiler can use it: its programs and tests carry large
# debug information, which lld writes several times faster than the default linker.
# KARVELLO_FAST_LINK=OFF keeps the default linker.
#
# (Precompiled headers were tried for the CLI and the tests and left out: at -O0 with debug
# information GCC spends its time generating code, not parsing, and a TU using the CLI's 170 MB
# precompiled header took as long or longer than without it.)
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
