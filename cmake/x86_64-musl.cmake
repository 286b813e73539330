# Static x86_64 binaries against musl with the same Zig as aarch64-musl: the
# router's C library and C++ runtime on the build machine's processor, so
# that the footprint report measures memory natively, without the emulator's
# own. Not a cross build: what it makes runs here as it is.
include(${CMAKE_CURRENT_LIST_DIR}/release-flags.cmake)
set(MT_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-toolchain.cmake)
