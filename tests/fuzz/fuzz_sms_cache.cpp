// The forwarder's message cache loader on any file: it keeps at most one
// record per "index" member of the first line, each within the record's
// capacities; and what it loaded, saved again, loads back the same (a
// restart must not change the list of messages already seen).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "sms_cache.h"

namespace {

std::string c_text(const std::string& s) {
    return s.substr(0, s.find('\0'));
}

// A private directory for the saved copy: saving writes aside, syncs and
// renames, which costs nothing in memory (/dev/shm) and a disk write in /tmp.
const std::string& saved_path() {
    static const std::string path = [] {
        char shm_dir[] = "/dev/shm/fuzz-sms-cache-XXXXXX";
        char tmp_dir[] = "/tmp/fuzz-sms-cache-XXXXXX";
        char* dir = mkdtemp(shm_dir);
        if (dir == nullptr) dir = mkdtemp(tmp_dir);
        FUZZ_CHECK(dir != nullptr);
        std::string p = std::string(dir) + "/last_sms_data.txt";
        // Removed at exit; a run stopped by a finding leaves it to /tmp's cleaning.
        static std::string dir_name = dir;
        static std::string file_name = p;
        atexit([] {
            unlink(file_name.c_str());
            rmdir(dir_name.c_str());
        });
        return p;
    }();
    return path;
}

size_t index_members(const std::string& first_line) {
    size_t n = 0;
    for (size_t at = first_line.find("\"index\""); at != std::string::npos;
         at = first_line.find("\"index\"", at + 1)) {
        n++;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_memory_file file(data, size);
    sms_list loaded = sms_cache_load(file.path());

    // Only the first line counts, as far as a C text and the buffer go.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = c_text(text.substr(0, std::min(text.find('\n'), SMS_CACHE_LINE_MAX)));
    FUZZ_CHECK(loaded.records.size() <= index_members(text));
    for (const sms_record& r : loaded.records) {
        FUZZ_CHECK(r.sender.size() <= SMS_SENDER_MAX);
        FUZZ_CHECK(r.content.size() <= SMS_CONTENT_MAX);
        FUZZ_CHECK(r.ref == 0 && r.total == 1 && r.part == 1);
    }

    FUZZ_CHECK(sms_cache_save(saved_path().c_str(), loaded) == 0);
    sms_list again = sms_cache_load(saved_path().c_str());
    // What did not fit the document is left out at the end, never inside.
    FUZZ_CHECK(again.records.size() <= loaded.records.size());
    if (loaded.records.size() <= 8) FUZZ_CHECK(again.records.size() == loaded.records.size());
    for (size_t i = 0; i < again.records.size(); i++) {
        const sms_record& a = loaded.records[i];
        const sms_record& b = again.records[i];
        FUZZ_CHECK(b.index == a.index && b.timestamp == a.timestamp);
        // The writer takes C texts: a loaded text ends at its first NUL.
        FUZZ_CHECK(b.sender == c_text(a.sender) && b.content == c_text(a.content));
    }
    return 0;
}
