# Cross-building for Debian's riscv64 (scripts/check-package --host riscv64 does it all):
#   cmake -S . -B build/riscv64 --toolchain cmake/riscv64-toolchain.cmake -DBUILD_TESTING=ON
set(TOLVANE_TRIPLET riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(TOLVANE_QEMU_NAME qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
