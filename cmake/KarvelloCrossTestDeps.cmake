# Included right after project() in a cross build (see KarvelloCross.cmake). GoogleTest has no
# multiarch package: build it for the target from /usr/src/googletest (libgtest-dev), and let
# find_package(GTest) take these targets instead of looking for the host's library.
if(ANDROID OR (DEFINED KARVELLO_BUILD_TESTS AND NOT KARVELLO_BUILD_TESTS) OR TARGET GTest::gtest)
  return()
endif()
set(KARVELLO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${KARVELLO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})  # recent GoogleTest defines these itself
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
  "# GoogleTest built in this tree for the target (KarvelloCrossTestDeps.cmake).\n")
