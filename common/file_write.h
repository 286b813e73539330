// Writing whole small state files so that no reader, and no start after a
// crash or power cut, ever sees half of one: a replacement goes through a
// temporary file in the same directory and a rename, an appended entry is one
// write. The files are created readable by everyone (a web panel reads some).
#pragma once

#include <string_view>

// Whether a replacement is flushed to the device before the rename.
enum class file_sync {
    yes,  // state that must survive a power cut whole (the default)
    no,   // rewritten every second anyway: flushing would only wear the flash
};

// Replaces the file at path with content. false, with errno set and the old
// file untouched, when any step fails.
bool file_replace(const char* path, std::string_view content, file_sync sync = file_sync::yes);

// Appends content to the file at path (created when missing) with a single
// write, so that concurrent or interrupted writers never interleave inside it.
// false, with errno set, when the file cannot be opened or the write falls short.
bool file_append(const char* path, std::string_view content);
