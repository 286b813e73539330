// Owners of the C library's file handles, so that none leaks on any path: a
// FILE* (unique_file), a DIR* (unique_dir) and a glob result (glob_holder);
// and the paths a glob pattern matches, as owned texts.
#pragma once

#include <dirent.h>
#include <glob.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// A glob_t handed to glob() through get(), freed once, whatever glob said.
class glob_holder {
  public:
    glob_holder() = default;
    ~glob_holder() { globfree(&result_); }
    glob_holder(const glob_holder&) = delete;
    glob_holder& operator=(const glob_holder&) = delete;

    glob_t* get() { return &result_; }

  private:
    glob_t result_{};
};

// The paths that pattern matches: sorted, or in the order the directory
// yields them. None when nothing matches or the pattern cannot be read.
std::vector<std::string> glob_paths(const char* pattern, bool sorted = true);
