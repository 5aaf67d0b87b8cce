# 32-bit ARM, hard-float, clang 14 (the compiler family of the Android NDK) on
# the GCC cross toolchain's sysroot, linked with lld as the NDK does. clang
# contracts multiply-adds by default; the top-level -ffp-contract=off turns
# that off, and the golden vectors check it.
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")
include(${CMAKE_CURRENT_LIST_DIR}/armhf-common.cmake)
