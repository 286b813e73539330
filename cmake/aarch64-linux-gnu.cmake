# Dynamic AArch64 binaries with Debian's cross compiler against glibc and the
# shared libstdc++, the form closest to a package built in the router's own
# SDK; used for the size figures. Runs under qemu-user with Debian's AArch64
# libraries (/usr/aarch64-linux-gnu) as the loader's root.
include(${CMAKE_CURRENT_LIST_DIR}/cross-aarch64.cmake)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MT_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
# Link-time optimisation of the release build: it removes what inlining
# leaves unused across the libraries and brings pellwick's code and
# read-only relocation data under 64 KiB, the step at which the linker's
# RELRO alignment adds a whole page to the file.
# The tests' GoogleTest, built from source here, is linked the same way.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
set(CMAKE_POLICY_DEFAULT_CMP0069 NEW)
