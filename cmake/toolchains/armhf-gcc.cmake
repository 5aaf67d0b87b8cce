# 32-bit ARM, hard-float, Debian's GCC cross compiler.
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes an ABI change of GCC 7.1 at every std::vector<double> argument;
# nothing here links code built by GCC 6 or older.
set(RQ57_ARMHF_EXTRA_FLAGS -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/armhf-common.cmake)
