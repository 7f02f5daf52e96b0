# The Debian packages CPack makes from the three install components (KarvelloInstall.cmake):
#   cpack -G DEB in a build configured with -DCMAKE_INSTALL_PREFIX=/usr (scripts/packages.sh).

set(KARVELLO_PACKAGE_CONTACT "Karvello Team <team@karvello.invalid>" CACHE STRING
  "Maintainer of the Debian packages")
set(KARVELLO_DEB_RUNTIME libkarvelloapi2-${PROJECT_VERSION_MAJOR})
set(KARVELLO_DEB_DEV libkarvelloapi2-dev)
set(KARVELLO_DEB_TOOLS karvello-tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME karvello)
set(CPACK_PACKAGE_VENDOR "Karvello Team")
set(CPACK_PACKAGE_CONTACT ${KARVELLO_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE karvello)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools' dependency on our own library comes from the explicit Depends below; the
# library itself is found where the build puts it (lib/).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KARVELLO_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "driver for the Karvello serial RFID reader module\n"
  "libKarvelloAPI2 is the flat C API of the Karvello reader module: one\n"
  "function per module command (UHF tags, ISO 14443A and ISO 15693 on the\n"
  "HF front end, the security unit, firmware update, radio tests), plain or\n"
  "on the SM4-enciphered channel. The package also holds the JNI natives of\n"
  "com.kelpra.ModuleControl and com.sample.ModuleControl (libKarvello), the\n"
  "jar of both classes, the Java reader layer (karvello-reader.jar) and its\n"
  "natives (libKarvelloReason).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KARVELLO_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KARVELLO_DEB_RUNTIME} (= ${PROJECT_VERSION})")
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
  "driver for the Karvello serial RFID reader module - development files\n"
  "The header Karvello_API2.h, the link name of libKarvelloAPI2, the C++\n"
  "reader layer (headers in karvello/, the tag and EPC archives), the CMake\n"
  "package (find_package(Karvello), targets Karvello::KarvelloAPI2 and\n"
  "Karvello::Reader), the pkg-config files (karvello, karvello-reader) and\n"
  "the sources of the Java classes and of the Java reader layer.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KARVELLO_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${KARVELLO_DEB_RUNTIME} (= ${PROJECT_VERSION})")
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
  "command-line tool and virtual module for the Karvello RFID reader\n"
  "karvello reads, writes and debugs RFID tags through a Karvello reader\n"
  "module on a serial port, decodes captured frames, and without a port\n"
  "runs against a virtual module in the same process. karvello-sim runs\n"
  "the virtual module on a pseudo-terminal, for applications and tests\n"
  "without hardware.")

# Per package: the copyright file and the changelog Debian wants in /usr/share/doc/PACKAGE,
# and the runtime package's lintian override. Debian layout only: left out of a plain install.
string(TIMESTAMP KARVELLO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS.md KARVELLO_NEWS)
set(entries "")
set(in_release FALSE)
foreach(line IN LISTS KARVELLO_NEWS)
  if(line MATCHES "^## ")
    set(in_release FALSE)
    if(line MATCHES "^## ${PROJECT_VERSION}( |$)")
      set(in_release TRUE)
    endif()
  elseif(in_release AND line MATCHES "^- (.*)")
    string(APPEND entries "  * ${CMAKE_MATCH_1}\n")
  elseif(in_release AND line MATCHES "^  +(.*)")
    string(APPEND entries "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(entries STREQUAL "")
  message(FATAL_ERROR "NEWS.md has no '## ${PROJECT_VERSION}' section with '- ' lines: "
    "every release says there what changed in the API and the ABI")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/changelog
  "karvello (${PROJECT_VERSION}) unstable; urgency=medium\n\n${entries}\n"
  " -- ${KARVELLO_PACKAGE_CONTACT}  ${KARVELLO_CHANGELOG_DATE}\n")
file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/changelog.gz)
execute_process(COMMAND gzip -9n ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/changelog
  RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on the Debian changelog (install gzip)")
endif()
foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
    ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KARVELLO_DEB_${upper}}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/runtime.lintian-overrides.in
  ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${KARVELLO_DEB_RUNTIME} @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${KARVELLO_DEB_RUNTIME}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT runtime EXCLUDE_FROM_ALL)
configure_file(${PROJECT_SOURCE_DIR}/packaging/tools.lintian-overrides.in
  ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${KARVELLO_DEB_TOOLS} @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${KARVELLO_DEB_TOOLS}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT tools EXCLUDE_FROM_ALL)

include(CPack)
