# 32-bit ARM Linux, hard float (armhf): g++-arm-linux-gnueabihf; tests under qemu-arm. See
# KarvelloCross.cmake.
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(KARVELLO_TRIPLET arm-linux-gnueabihf)
set(KARVELLO_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/KarvelloCross.cmake)
# GCC notes on every std::vector<double> that its argument passing changed in GCC 7.1 (an ABI
# note about code built with GCC 6, which nothing here links against).
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
