# Dynamic AArch64 binaries with Debian's cross compiler against glibc and the
# shared libstdc++, the form closest to a package built in the router's own
# SDK; used for the size figures. Runs under qemu-user with Debian's
# AArch64 libraries (/usr/aarch64-linux-gnu) as the loader's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(MT_TARGET_ROOT /usr/aarch64-linux-gnu)

include(${CMAKE_CURRENT_LIST_DIR}/aarch64-common.cmake)
find_program(MT_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MT_QEMU_AARCH64} -L ${MT_TARGET_ROOT})
