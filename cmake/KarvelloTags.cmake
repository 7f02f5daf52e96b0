# Reads, tag events and GS1 identities, with their public headers in include/karvello/:
#   karvello_epc   EPC binary encodings and TID (src/epc)
#   karvello_tags  data-field layouts, the tag tracker, the JSON form (src/tags)
# and their tests (tests/tags) and benchmark (bench/bench_tags.cpp). Included at the end of the
# top-level CMakeLists.txt, after the directories whose targets it extends.

add_library(karvello_epc STATIC
  ${PROJECT_SOURCE_DIR}/src/epc/epc.cpp
  ${PROJECT_SOURCE_DIR}/src/epc/tid.cpp)
target_include_directories(karvello_epc
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>
  PRIVATE ${PROJECT_SOURCE_DIR}/src)
karvello_warnings(karvello_epc)

add_library(karvello_tags STATIC
  ${PROJECT_SOURCE_DIR}/src/tags/layout.cpp
  ${PROJECT_SOURCE_DIR}/src/tags/tracker.cpp
  ${PROJECT_SOURCE_DIR}/src/tags/json.cpp)
target_include_directories(karvello_tags
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
target_link_libraries(karvello_tags PUBLIC karvello_epc)
karvello_warnings(karvello_tags)
# Installed (dev package) as Karvello::Epc and Karvello::Tags, under the same names here.
set_target_properties(karvello_epc PROPERTIES EXPORT_NAME Epc)
set_target_properties(karvello_tags PROPERTIES EXPORT_NAME Tags)
add_library(Karvello::Epc ALIAS karvello_epc)
add_library(Karvello::Tags ALIAS karvello_tags)

if(KARVELLO_BUILD_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/tags ${PROJECT_BINARY_DIR}/tests/tags)
endif()

# bench/CMakeLists.txt makes one program per bench_*.cpp; this one also needs the tag layer.
if(TARGET bench_tags)
  target_link_libraries(bench_tags PRIVATE karvello_tags)
endif()
