# 64-bit ARM Linux: g++-aarch64-linux-gnu; tests under qemu-aarch64. See KarvelloCross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KARVELLO_TRIPLET aarch64-linux-gnu)
set(KARVELLO_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/KarvelloCross.cmake)
