# Cross-building for Debian's arm64 (scripts/check-package --host arm64 does it all):
#   cmake -S . -B build/arm64 --toolchain cmake/arm64-toolchain.cmake -DBUILD_TESTING=ON
set(TOLVANE_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOLVANE_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
