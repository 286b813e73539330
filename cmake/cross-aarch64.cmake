# What both AArch64 toolchains share: the target, the release flags, no
# search of the build machine's libraries or headers for the target, and
# qemu-user to run what they build (called explicitly: no binfmt here).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/release-flags.cmake)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(MT_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
