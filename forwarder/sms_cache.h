// The message cache that carries the list of seen messages from one start of
// the daemon to the next: one line of compact JSON,
// {"msg":[{"index":N,"sender":"…","timestamp":N,"content":"…"},…]};
// and, in a file beside it, the identities of the stored messages already
// forwarded or taken as seen, one per line. Saving replaces a file whole;
// loading returns a new value. Both files are the owner's alone.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>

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

// The identities: what decides whether a stored message is new.
constexpr const char* SMS_SEEN_PATH = "/tmp/last_sms_data.seen";
constexpr size_t SMS_IDENTITY_LENGTH = 40;     // hex digits of one identity
constexpr size_t SMS_SEEN_FILE_MAX = 1 << 20;  // bytes read back; far above any storage

// One stored entry by what it is, never by where it is stored (a modem
// reuses a freed index for the next message): sender and address, the
// service centre stamp with its zone, the concatenation reference, part and
// part count, and the text; as a SHA-1 digest in hex.
std::string sms_identity(const sms_record& record);

// The identities kept at path; nothing when the file is missing (a start
// after a boot, or after an older release that kept none). Lines that are not
// an identity are left out.
std::optional<std::set<std::string>> sms_seen_load(const char* path);

// Replaces the file with the identities; false with a printed line when it
// cannot be written.
bool sms_seen_save(const char* path, const std::set<std::string>& seen);
