# Cross-building for Debian's ppc64el (scripts/check-package --host ppc64el does it all):
#   cmake -S . -B build/ppc64el --toolchain cmake/ppc64el-toolchain.cmake -DBUILD_TESTING=ON
set(TOLVANE_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(TOLVANE_QEMU_NAME qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
