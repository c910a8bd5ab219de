# Cross-building for Debian's i386 (scripts/check-package --host i386 does it all):
#   cmake -S . -B build/i386 --toolchain cmake/i386-toolchain.cmake -DBUILD_TESTING=ON
set(TOLVANE_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
