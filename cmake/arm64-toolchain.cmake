# Cross-building for 64-bit ARM on Debian, with crossbuild-essential-arm64
# and the :arm64 development packages installed: the tests run under
# qemu-user, called directly, as the kernel may have no binfmt_misc.
#   cmake -S . -B build/arm64 --toolchain cmake/arm64-toolchain.cmake -DBUILD_TESTING=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE /usr/bin/aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
find_program(TOLVANE_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(TOLVANE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVANE_QEMU} -L /)
endif()
