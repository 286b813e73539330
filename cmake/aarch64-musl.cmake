# Fully static AArch64 binaries against musl, the drop-in form for any
# AArch64 OpenWrt router, built with Zig. Programs and tests run under
# qemu-user.
include(${CMAKE_CURRENT_LIST_DIR}/cross-aarch64.cmake)
set(MT_ZIG_TARGET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-toolchain.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MT_QEMU_AARCH64})
