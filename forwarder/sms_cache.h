// The message cache that carries the list of seen messages from one start of
// the daemon to the next: one line of compact JSON,
// {"msg":[{"index":N,"sender":"…","timestamp":N,"content":"…"},…]}.
// Saving replaces the file whole; loading returns a new list.
#pragma once

#include <cstddef>

#include "sms_list.h"

constexpr const char* SMS_CACHE_PATH = "/tmp/last_sms_data.txt";
constexpr size_t SMS_CACHE_DOCUMENT = 32768;   // buffer of the written document
constexpr size_t SMS_CACHE_RECORD_ROOM = 100;  // a record is begun only with more budget left
// Everything a save can write reads back: a record left out at start-up
// would lower the newest time seen, and the first pass after a restart would
// forward already forwarded messages again.
constexpr size_t SMS_CACHE_LINE_MAX = SMS_CACHE_DOCUMENT - 1;  // bytes of the file read back
// One record's object at most: 255 content and 31 sender bytes, each escaped
// to six, and the member names.
constexpr size_t SMS_CACHE_OBJECT_MAX = 2048;

// Saves the list with its long messages joined (sms_list_merge); what does
// not fit the document is left out. 0, or -1 with a printed line when the
// file cannot be written (the old cache then stays as it was).
int sms_cache_save(const char* path, const sms_list& list);

// The records of the cache, each whole; an empty list when the file is
// missing or empty. Records cut short, too long or lacking a field are left
// out without a message.
sms_list sms_cache_load(const char* path);
