# Shared part of the 32-bit ARM (hard-float) cross builds. The including file
# names the compilers (and any RQ57_ARMHF_EXTRA_FLAGS) first. The target flags
# follow Android's armeabi-v7a with NEON; -mfloat-abi=hard matches Debian's
# armhf sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(RQ57_ARMHF_SYSROOT /usr/arm-linux-gnueabihf)
set(RQ57_ARMHF_FLAGS "-march=armv7-a -mthumb -mfpu=neon-vfpv4 -mfloat-abi=hard ${RQ57_ARMHF_EXTRA_FLAGS}")
set(CMAKE_C_FLAGS_INIT "${RQ57_ARMHF_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${RQ57_ARMHF_FLAGS}")

# Libraries and headers come from the cross sysroot first, then from Debian's
# armhf multiarch packages (android-liblog-dev:armhf lives under
# /usr/lib/arm-linux-gnueabihf). Programs (java, javac) are the host's.
set(CMAKE_FIND_ROOT_PATH ${RQ57_ARMHF_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, gtest_discover_tests and custom commands run ARM programs through
# user-mode emulation; -L makes the emulated loader find the sysroot's
# libraries, and the multiarch path covers what Debian's armhf packages add.
find_program(RQ57_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RQ57_QEMU_ARM} -L ${RQ57_ARMHF_SYSROOT}
    -E LD_LIBRARY_PATH=/usr/lib/arm-linux-gnueabihf:/usr/lib/arm-linux-gnueabihf/android)
