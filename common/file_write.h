// Writing whole small state files so that no reader, and no start after a
// crash or power cut, ever sees half of one: a replacement goes through a
// temporary file in the same directory and a rename, an appended entry is one
// write. The files are created readable by everyone (a web panel reads some)
// unless the caller asks for a private mode.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

constexpr mode_t FILE_MODE_SHARED = 0644;   // read by other programs (a web panel)
constexpr mode_t FILE_MODE_PRIVATE = 0600;  // message texts and codes: the owner only

// Whether a replacement is flushed to the device before the rename.
enum class file_sync {
    yes,  // state that must survive a power cut whole (the default)
    no,   // rewritten every second anyway: flushing would only wear the flash
};

// Replaces the file at path with content. false, with errno set and the old
// file untouched, when any step fails.
bool file_replace(const char* path, std::string_view content, file_sync sync = file_sync::yes,
                  mode_t mode = FILE_MODE_SHARED);

// The file that a replacement of path should land on: path itself, or, when
// path is a symbolic link, the file it names (a link to a link followed too,
// at most FILE_LINK_DEPTH_MAX deep), which need not exist yet. A file kept
// elsewhere (in RAM, say) behind a link at a fixed address stays linked
// when it is replaced there, instead of the link giving way to a new file.
// Only for paths in directories that nobody but the owner can write: in a
// shared directory a planted link would redirect the write.
constexpr int FILE_LINK_DEPTH_MAX = 8;
std::string file_link_target(const char* path);

// Appends content to the file at path (created when missing) with a single
// write, so that concurrent or interrupted writers never interleave inside it.
// false, with errno set, when the file cannot be opened or the write falls short.
// The file gets mode even when it existed before.
bool file_append(const char* path, std::string_view content, mode_t mode = FILE_MODE_SHARED);

// Makes the directory at path with mode (the directory above it must
// exist). true when path is a directory afterwards, made now or before;
// else false with errno set.
bool dir_make(const char* path, mode_t mode);
