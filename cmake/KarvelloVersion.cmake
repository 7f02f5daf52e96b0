# The version macros of the public header must say what project() says: the library's file
# name, SONAME, CMake package and pkg-config file take the project's version, programs and
# applications the header's.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../lib/include/Karvello_API2.h KARVELLO_HEADER_VERSION_LINES
  REGEX "^#define KARVELLO_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(KARVELLO_HEADER_VERSION "")
foreach(part MAJOR MINOR PATCH STRING)
  set(value "")
  foreach(line IN LISTS KARVELLO_HEADER_VERSION_LINES)
    if(line MATCHES "^#define KARVELLO_VERSION_${part} +\"?([0-9.]+)\"?$")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  string(APPEND KARVELLO_HEADER_VERSION " ${part}=${value}")
endforeach()
set(KARVELLO_PROJECT_VERSION " MAJOR=${PROJECT_VERSION_MAJOR} MINOR=${PROJECT_VERSION_MINOR}")
string(APPEND KARVELLO_PROJECT_VERSION " PATCH=${PROJECT_VERSION_PATCH} STRING=${PROJECT_VERSION}")
if(NOT KARVELLO_HEADER_VERSION STREQUAL KARVELLO_PROJECT_VERSION)
  message(FATAL_ERROR "lib/include/Karvello_API2.h says version${KARVELLO_HEADER_VERSION}, "
    "project() in CMakeLists.txt says${KARVELLO_PROJECT_VERSION}: a release changes both "
    "(and adds its line to NEWS.md)")
endif()
