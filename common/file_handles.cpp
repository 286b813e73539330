#include "file_handles.h"

std::vector<std::string> glob_paths(const char* pattern, bool sorted) {
    glob_holder found;
    std::vector<std::string> paths;
    if (glob(pattern, sorted ? 0 : GLOB_NOSORT, nullptr, found.get()) == 0) {
        const glob_t* g = found.get();
        paths.assign(g->gl_pathv, g->gl_pathv + g->gl_pathc);
    }
    return paths;
}
