// The message cache: the storage's messages at the last listing, for the
// owner and the web panel, one line of compact JSON,
// {"msg":[{"index":N,"sender":"…","timestamp":N,"content":"…"},…]}; the
// identity of a stored message; and the reading of the identities file that
// releases before the durable record kept beside the cache. Saving replaces
// the file whole; loading returns a new value. The files are the owner's alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

// The identities file of the releases before the durable record: what it
// names counts as handled when the record does not exist yet.
constexpr const char* SMS_SEEN_PATH = "/tmp/last_sms_data.seen";
constexpr size_t SMS_SEEN_LINE_LENGTH = 40;    // hex digits of one line of that file
constexpr size_t SMS_SEEN_FILE_MAX = 1 << 20;  // bytes read back; far above any storage

// One stored entry by what it is, never by where it is stored (a modem
// reuses a freed index for the next message): sender and address, the
// service centre stamp with its zone, the concatenation reference, part and
// part count, and the text; as a fingerprint of their SHA-1 digest
// (sha1_fingerprint), never 0.
uint64_t sms_identity(const sms_record& record);

// The identities kept at path, one digest in hex per line, as sms_identity
// gives them; nothing when the file is missing. Other lines are left out.
std::optional<std::vector<uint64_t>> sms_seen_load(const char* path);
