// A configuration file read whole and parsed as strict JSON, with the
// lookups the settings need (a section, a member, its text or number) and
// the error line that names a place in the file. The caller owns the record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "json_reader.h"

struct config_file {
    const char* path = nullptr;
    jr_document doc;

    // The direct member named key of the object token at index object.
    const jr_token* member(size_t object, const char* key) const;
    // A top-level section, when it is present and an object.
    std::optional<size_t> section(const char* name) const;
    const jr_token* value(const char* section_name, const char* key) const;
    std::optional<std::string> string(const char* section_name, const char* key) const;
    std::optional<int> number(const char* section_name, const char* key) const;
    // One error line, "配置文件 <path> 第<line>行第<column>列: <what>", for a
    // member (at its name) or a value.
    void error_at(const jr_token& t, const char* what) const;
};

// Reads the open file fd (named path in error lines) to its end, at most max
// bytes, and parses it: nothing, after one error line on standard error, when
// it is larger, cannot be read, or is not one complete JSON object.
std::optional<config_file> config_file_read(int fd, const char* path, size_t max);
