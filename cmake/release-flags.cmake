# The release flags of what ships to the router: small code, unused sections
# dropped (with the tree's -ffunction-sections and --gc-sections), symbols
# stripped. Set in the cache before the compiler's defaults (-O3) can be.
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "release flags: small code")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "release flags: small code")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-s" CACHE STRING "release link flags: stripped")
