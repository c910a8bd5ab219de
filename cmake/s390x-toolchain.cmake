# Cross-building for Debian's s390x (scripts/check-package --host s390x does it all):
#   cmake -S . -B build/s390x --toolchain cmake/s390x-toolchain.cmake -DBUILD_TESTING=ON
set(TOLVANE_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TOLVANE_QEMU_NAME qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
