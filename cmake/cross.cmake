# What every cross-build on Debian shares, included by the
# cmake/<arch>-toolchain.cmake files once they have set TOLVANE_TRIPLET (the
# GNU type of dpkg's architecture), CMAKE_SYSTEM_PROCESSOR and, where the
# programs need one to run here, TOLVANE_QEMU_NAME. The compiler is
# crossbuild-essential-<arch>'s and the libraries the :<arch> development
# packages'. The tests run under qemu-user, called directly, as the kernel may
# have no binfmt_misc; i386's run as they are, on an amd64 kernel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${TOLVANE_TRIPLET}-g++)
set(PKG_CONFIG_EXECUTABLE /usr/bin/${TOLVANE_TRIPLET}-pkg-config CACHE FILEPATH "")
if(TOLVANE_QEMU_NAME)
  # Debian 12 has the emulator as qemu-user-static; Debian 13 as qemu-user.
  find_program(TOLVANE_QEMU NAMES ${TOLVANE_QEMU_NAME}-static ${TOLVANE_QEMU_NAME})
  if(TOLVANE_QEMU)
    # TOLVANE_EMULATED tells the few rows whose means qemu-user does not
    # carry to skip, saying so.
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env TOLVANE_EMULATED=1 ${TOLVANE_QEMU} -L /)
  endif()
endif()
