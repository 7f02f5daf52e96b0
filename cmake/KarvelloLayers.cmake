# The layers over the C API, for applications:
#   karvello_reader   the C++ layer: header-only (include/karvello/reader.h, result.h, tag.h),
#                     on libKarvelloAPI2 and the tag layer
#   karvello_reader_java and KarvelloReason   the Java layer (java/com/karvello/reader) and the
#                     small library that gives it the C API's failure reasons
# with their tests (tests/reader) and benchmark (bench/bench_reader.cpp). Included at the end of
# the top-level CMakeLists.txt, after the tag layer.

add_library(karvello_reader INTERFACE)
target_link_libraries(karvello_reader INTERFACE KarvelloAPI2 karvello_tags)

if(KARVELLO_BUILD_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/reader ${PROJECT_BINARY_DIR}/tests/reader)
endif()

# bench/CMakeLists.txt makes one program per bench_*.cpp; this one also needs the layer.
if(TARGET bench_reader)
  target_link_libraries(bench_reader PRIVATE karvello_reader)
endif()
