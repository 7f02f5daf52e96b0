# The layers over the C API, for applications:
#   karvello_reader   the C++ layer: header-only (include/karvello/reader.h, result.h, tag.h),
#                     on libKarvelloAPI2 and the tag layer
#   karvello_reader_java (karvello-reader.jar) and libKarvelloReason   the Java layer
#                     (java/com/karvello/reader) and its library (jni/reason): the C API's
#                     failure reasons, the C++ layer's words for them, and the EPC/TID codec
# with their tests (tests/reader) and benchmark (bench/bench_reader.cpp). Included at the end of
# the top-level CMakeLists.txt, after the tag layer.

add_library(karvello_reader INTERFACE)
target_link_libraries(karvello_reader INTERFACE KarvelloAPI2 karvello_tags)
target_compile_features(karvello_reader INTERFACE cxx_std_20)
# Installed (dev package) as Karvello::Reader; the same name here, for add_subdirectory users.
set_target_properties(karvello_reader PROPERTIES EXPORT_NAME Reader)
add_library(Karvello::Reader ALIAS karvello_reader)

# libKarvelloReason, next to libKarvelloAPI2 as an app ships them (an Android build too).
if(ANDROID OR KARVELLO_BUILD_JAVA)
  # The reason natives, and the EPC and TID codec for com.karvello.reader.Epc and Tid.
  add_library(KarvelloReason SHARED ${PROJECT_SOURCE_DIR}/jni/reason/karvello_reason.cpp
    ${PROJECT_SOURCE_DIR}/jni/reason/epc_natives.cpp)
  target_include_directories(KarvelloReason PRIVATE ${JNI_INCLUDE_DIRS})
  target_link_libraries(KarvelloReason PRIVATE KarvelloAPI2 karvello_epc)
  target_link_options(KarvelloReason PRIVATE -Wl,--exclude-libs,ALL)
  target_link_options(KarvelloReason PRIVATE -Wl,--no-undefined)
  set_target_properties(KarvelloReason PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:KarvelloAPI2>
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
  karvello_warnings(KarvelloReason)
  # Installed into the JNI directory beside libKarvello, one level below the API library.
  set_property(TARGET KarvelloReason APPEND PROPERTY INSTALL_RPATH "$ORIGIN/..")
  if(KARVELLO_INSTALL AND NOT ANDROID)
    install(TARGETS KarvelloReason LIBRARY DESTINATION ${KARVELLO_JNI_INSTALL_DIR}
      COMPONENT runtime PERMISSIONS ${KARVELLO_LIBRARY_PERMISSIONS})
  endif()
endif()

# The Java layer at the Java 8 language and library level, so that it drops into an Android
# app as sources or as the jar; it calls the bridge classes of karvello.jar.
function(karvello_reader_jar)
  find_package(Java 17 REQUIRED COMPONENTS Development)
  include(UseJava)
  set(CMAKE_JAVA_COMPILE_FLAGS --release 8 -Xlint:all -Werror)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/java/com/karvello/reader/*.java)
  add_jar(karvello_reader_java
    SOURCES ${sources}
    INCLUDE_JARS karvello_java
    OUTPUT_NAME karvello-reader)
  # Beside karvello.jar: the jar with the libraries, its sources with the development files.
  add_custom_command(OUTPUT karvello-reader-sources.jar
    COMMAND ${Java_JAR_EXECUTABLE} cf ${CMAKE_CURRENT_BINARY_DIR}/karvello-reader-sources.jar
      -C ${PROJECT_SOURCE_DIR}/java com/karvello/reader
    DEPENDS ${sources})
  add_custom_target(karvello_reader_java_sources ALL DEPENDS karvello-reader-sources.jar)
  if(KARVELLO_INSTALL)
    install_jar(karvello_reader_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT runtime)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karvello-reader-sources.jar
      DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT dev)
  endif()
endfunction()
if(KARVELLO_BUILD_JAVA AND NOT ANDROID AND TARGET karvello_java)
  karvello_reader_jar()
endif()

if(KARVELLO_BUILD_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/reader ${PROJECT_BINARY_DIR}/tests/reader)
endif()

# bench/CMakeLists.txt makes one program per bench_*.cpp; this one also needs the layer.
if(TARGET bench_reader)
  target_link_libraries(bench_reader PRIVATE karvello_reader)
endif()
