// The forwarder's durable record read from any file (a flash that lost
// power, a hand edit): what it loads is usable (every message owed to a
// target, every long message's parts as many as its count), and a record
// saved, loaded and saved again is written the same. The retry queue of
// earlier releases is read from the same bytes without harm.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "forwarder_state.h"
#include "fuzz_support.h"
#include "text_file.h"

namespace {

// A private directory for the saved copies: in memory (/dev/shm) when it can.
const std::string& saved_dir() {
    static const std::string path = [] {
        char shm_dir[] = "/dev/shm/fuzz-forwarder-state-XXXXXX";
        char tmp_dir[] = "/tmp/fuzz-forwarder-state-XXXXXX";
        char* dir = mkdtemp(shm_dir);
        if (dir == nullptr) dir = mkdtemp(tmp_dir);
        FUZZ_CHECK(dir != nullptr);
        // Removed at exit; a run stopped by a finding leaves it to /tmp's cleaning.
        static std::string dir_name = dir;
        atexit([] {
            unlink((dir_name + "/a").c_str());
            unlink((dir_name + "/b").c_str());
            rmdir(dir_name.c_str());
        });
        return std::string(dir);
    }();
    return path;
}

std::string saved(const forwarder_state& s, const char* name) {
    const std::string path = saved_dir() + "/" + name;
    FUZZ_CHECK(forwarder_state_save(path, s));
    return read_whole(path.c_str(), STATE_FILE_MAX).value_or("<unread>");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_memory_file file(data, size);
    forwarder_old_retries(file.path());
    forwarder_state loaded;
    if (!forwarder_state_load(file.path(), loaded)) return 0;
    for (const outbox_entry& e : loaded.box.entries) {
        FUZZ_CHECK(!e.target.empty());
        FUZZ_CHECK(e.id < loaded.box.next_id || loaded.box.next_id == INT64_MAX);
    }
    for (const partial_message& p : loaded.partials) {
        FUZZ_CHECK(p.key.total >= 2);
        FUZZ_CHECK(p.ids.size() == static_cast<size_t>(p.key.total));
        FUZZ_CHECK(p.texts.size() == p.ids.size());
    }
    for (const seen_entry& e : loaded.seen) FUZZ_CHECK(e.id != 0);

    const std::string first = saved(loaded, "a");
    forwarder_state again;
    FUZZ_CHECK(forwarder_state_load(saved_dir() + "/a", again));
    FUZZ_CHECK(saved(again, "b") == first);
    return 0;
}
