# Shared part of the cross toolchain files: Debian's cross compilers for KARVELLO_TRIPLET, the
# target's libraries from Debian's multiarch packages (they sit in /usr/lib/<triplet> beside the
# host's, so no sysroot is needed), and qemu-user to run the target's programs, which makes
# ctest run the unit and integration tests as they are.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KARVELLO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KARVELLO_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KARVELLO_TRIPLET})

# pkg-config (FindOpenSSL asks it first) must describe the target's libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KARVELLO_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

find_program(KARVELLO_QEMU NAMES qemu-${KARVELLO_QEMU_ARCH}-static qemu-${KARVELLO_QEMU_ARCH})
if(KARVELLO_QEMU)
  # -L: the target's dynamic loader comes from the cross compiler's packages. The C library must
  # be the one built with it: the multiarch packages bring their own libc6 into
  # /lib/<triplet>, where the loader would look first, and a loader with another build's C
  # library hangs or crashes in pthread_create. LD_LIBRARY_PATH=/lib (read under the -L prefix)
  # puts the cross C library first; OpenSSL and liblog still come from /usr/lib/<triplet>.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KARVELLO_QEMU} -L /usr/${KARVELLO_TRIPLET}
      -E LD_LIBRARY_PATH=/lib)
endif()

# Test dependencies built for the target (GoogleTest from the sources libgtest-dev ships).
set(CMAKE_PROJECT_karvello_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/KarvelloCrossTestDeps.cmake)
