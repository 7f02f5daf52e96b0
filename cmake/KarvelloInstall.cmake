# Install layout (GNUInstallDirs) and the helpers each folder's CMakeLists.txt uses for its own
# targets. The install components are the three Debian packages (cmake/KarvelloPackage.cmake):
#   runtime  the libraries (API, sample bridge, the Java layer's natives) and the jars
#   dev      the public headers, the C++ layer's archives, the CMake package, the pkg-config
#            files, the Java sources
#   tools    the karvello and karvello-sim programs, their man pages and shell completions
include(GNUInstallDirs)

option(KARVELLO_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})
set(KARVELLO_JNI_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/jni CACHE STRING
  "Where libKarvello.so, libKarvelloReason.so and the JNI name of libKarvelloAPI2 go, under the prefix")
set(KARVELLO_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions CACHE STRING
  "Where the bash completion of karvello goes, under the prefix")
# zsh looks in share/zsh/site-functions under its own prefix; Debian's zsh, for /usr, in
# share/zsh/vendor-completions.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
set(KARVELLO_ZSH_COMPLETION_DIR ${zsh_dir} CACHE STRING
  "Where the zsh completion of karvello goes, under the prefix")

# Programs installed outside the loader's default directories find the library next door.
list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} karvello_system_libdir)
if(karvello_system_libdir EQUAL -1)
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

# karvello_install_programs(TARGET...): programs of the tools package, into bin/.
function(karvello_install_programs)
  if(KARVELLO_INSTALL)
    install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endfunction()

# karvello_install_files(COMPONENT DESTINATION FILE...): data files of a package.
function(karvello_install_files component destination)
  if(KARVELLO_INSTALL)
    install(FILES ${ARGN} DESTINATION ${destination} COMPONENT ${component})
  endif()
endfunction()

# Shared libraries are read, not run: Debian (and lintian) want them without the execute bit.
set(KARVELLO_LIBRARY_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
