# What the install puts out for users of the library: the library, the header, the CMake
# package and the pkg-config file; the C++ layer (its headers, the tag and EPC archives, the
# target Karvello::Reader, pkg-config karvello-reader); then the Debian packages (KarvelloDebian.cmake). Each folder
# installs its own targets (KarvelloInstall.cmake).
include(CMakePackageConfigHelpers)

set(KARVELLO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Karvello)
install(TARGETS KarvelloAPI2 EXPORT KarvelloTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    PERMISSIONS ${KARVELLO_LIBRARY_PERMISSIONS}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/include/Karvello_API2.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The C++ layer: header-only over the C API and two static archives (tags, EPC/TID).
install(TARGETS karvello_epc karvello_tags karvello_reader EXPORT KarvelloTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/layers/include/karvello
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")

# The JVM loads com.kelpra.ModuleControl's natives by the plain name libKarvelloAPI2.so, which
# is otherwise the link-time name of the development files: the runtime files carry it in the
# JNI directory, next to libKarvello.so.
if(KARVELLO_BUILD_JAVA AND NOT ANDROID)
  set(link ${CMAKE_CURRENT_BINARY_DIR}/jni-name/libKarvelloAPI2.so)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/jni-name)
  file(RELATIVE_PATH up ${CMAKE_INSTALL_PREFIX}/${KARVELLO_JNI_INSTALL_DIR}
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" up "${up}")
  file(CREATE_LINK ${up}/libKarvelloAPI2.so.${PROJECT_VERSION_MAJOR} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${KARVELLO_JNI_INSTALL_DIR} COMPONENT runtime)
endif()

install(EXPORT KarvelloTargets NAMESPACE Karvello::
  DESTINATION ${KARVELLO_CMAKE_INSTALL_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KarvelloConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KarvelloConfig.cmake
  INSTALL_DESTINATION ${KARVELLO_CMAKE_INSTALL_DIR})
# The major version is the ABI version (NEWS.md): a request for 0.1 takes any 0.x from 0.1 on.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KarvelloConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KarvelloConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KarvelloConfigVersion.cmake
  DESTINATION ${KARVELLO_CMAKE_INSTALL_DIR} COMPONENT dev)

# The pkg-config files find the prefix from their own place (${pcfiledir}), so that an install
# moved elsewhere (cmake --install --prefix DIR, a DESTDIR, unpacked packages) still works.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(KARVELLO_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(KARVELLO_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(KARVELLO_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(KARVELLO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc karvello karvello-reader)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

include(KarvelloDebian)
