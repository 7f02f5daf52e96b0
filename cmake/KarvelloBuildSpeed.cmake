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
