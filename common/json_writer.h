// Compact JSON written into a caller's fixed buffer. Every operation appends
// one piece at pos, keeps a NUL after it, and returns the new position; the
// caller's remaining count (start it at buffer size - 1) shrinks by each byte.
// Nothing allocates and nothing fails: bytes that do not fit are dropped.
// The closing operations look at the byte before pos, so a document must start
// with at least one byte of room (a buffer of two bytes or more).
#pragma once

#include <cstddef>
#include <cstdint>

// Maximum for jw_string meaning "the whole value, up to its NUL".
constexpr uint32_t JW_WHOLE = 0xFFFFFFFFu;

// A null name writes the piece without a member name (array element or
// outermost value). Names are written as given, without escaping.
char* jw_object_begin(char* pos, const char* name, size_t* remaining);
char* jw_object_end(char* pos, size_t* remaining);
char* jw_array_begin(char* pos, const char* name, size_t* remaining);
char* jw_array_end(char* pos, size_t* remaining);
// Writes at most max_bytes bytes of value (a character that the limit would
// split is left out), escaped as json_escape does with "/" as "\/"; an escape
// that does not fit the space whole is cut where the space ends.
char* jw_string(char* pos, const char* name, const char* value, uint32_t max_bytes,
                size_t* remaining);
char* jw_bool(char* pos, const char* name, int flag, size_t* remaining);
char* jw_null(char* pos, const char* name, size_t* remaining);
char* jw_int(char* pos, const char* name, int value, size_t* remaining);
char* jw_long(char* pos, const char* name, int64_t value, size_t* remaining);
char* jw_uint(char* pos, const char* name, unsigned value, size_t* remaining);
char* jw_ulong(char* pos, const char* name, uint64_t value, size_t* remaining);
char* jw_llong(char* pos, const char* name, long long value, size_t* remaining);
char* jw_double(char* pos, const char* name, double value, size_t* remaining);
// Removes a trailing comma; returns the position of the terminator.
char* jw_finish(char* pos, size_t* remaining);
