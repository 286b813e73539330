# Zig's C and C++ drivers for the target MT_ZIG_TARGET (cmake/zig, installed
# by scripts/install-deps.sh), which carry musl and libc++ for it: fully
# static binaries.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/${MT_ZIG_TARGET}-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/${MT_ZIG_TARGET}-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ranlib CACHE FILEPATH "archive indexer")
# The section flags on the link too: Zig builds musl, libc++ and the unwinder
# for the link with the link's own flags, and only with a section per
# function does --gc-sections drop what the program never calls (20 kB and
# more of each program's runtime).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -ffunction-sections -fdata-sections")
