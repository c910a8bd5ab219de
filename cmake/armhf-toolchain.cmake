# Cross-building for Debian's armhf (scripts/check-package --host armhf does it all):
#   cmake -S . -B build/armhf --toolchain cmake/armhf-toolchain.cmake -DBUILD_TESTING=ON
set(TOLVANE_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TOLVANE_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
