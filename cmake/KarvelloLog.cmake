# The Android log. The NDK provides liblog as "log"; on Debian it comes from android-liblog-dev,
# whose library sits in /usr/lib/<multiarch>/android, so that directory goes into the runpath.
add_library(karvello_log INTERFACE)
if(ANDROID)
  target_link_libraries(karvello_log INTERFACE log)
else()
  find_path(KARVELLO_ANDROID_LOG_INCLUDE android/log.h PATH_SUFFIXES android REQUIRED)
  find_library(KARVELLO_ANDROID_LOG_LIB NAMES log PATH_SUFFIXES android REQUIRED)
  get_filename_component(KARVELLO_ANDROID_LOG_DIR ${KARVELLO_ANDROID_LOG_LIB} DIRECTORY)
  target_include_directories(karvello_log SYSTEM INTERFACE ${KARVELLO_ANDROID_LOG_INCLUDE})
  target_link_libraries(karvello_log INTERFACE ${KARVELLO_ANDROID_LOG_LIB})
  target_link_options(karvello_log INTERFACE "LINKER:-rpath,${KARVELLO_ANDROID_LOG_DIR}")
endif()
