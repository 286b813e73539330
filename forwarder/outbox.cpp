#include "outbox.h"

#include <algorithm>
#include <utility>

namespace {

size_t text_bytes(const outbox& box) {
    size_t n = 0;
    for (const outbox_entry& e : box.entries) n += e.text.size();
    return n;
}

}  // namespace

outbox_target& outbox_target_named(outbox& box, const std::string& name) {
    for (outbox_target& t : box.targets) {
        if (t.name == name) return t;
    }
    outbox_target t;
    t.name = name;
    box.targets.push_back(std::move(t));
    return box.targets.back();
}

std::vector<outbox_entry> outbox_add(outbox& box, const std::string& target, outbox_entry entry,
                                     int64_t now) {
    entry.id = box.next_id++;
    entry.target = target;
    entry.since = now;
    entry.tries = 0;
    entry.tried = -1;
    box.entries.push_back(std::move(entry));
    std::vector<outbox_entry> given_up;
    size_t bytes = text_bytes(box);
    while (box.entries.size() > 1 &&
           (box.entries.size() > OUTBOX_ENTRIES_MAX || bytes > OUTBOX_TEXT_BYTES_MAX)) {
        bytes -= box.entries.front().text.size();
        given_up.push_back(std::move(box.entries.front()));
        box.entries.erase(box.entries.begin());
    }
    return given_up;
}

outbox_entry* outbox_next(outbox& box, const outbox_target& target, int64_t now) {
    if (!target.parked.empty() || now < target.next_try) return nullptr;
    outbox_entry* next = nullptr;
    for (outbox_entry& e : box.entries) {
        if (e.target != target.name) continue;
        // While the target takes posts, in order of arrival. After a failure,
        // never tried (-1) before tried, then the one tried longest ago: a
        // message the service keeps refusing cannot hold the others back.
        if (next == nullptr || (target.failures > 0 && e.tried < next->tried)) next = &e;
    }
    return next;
}

bool outbox_take(outbox& box, uint64_t id, outbox_entry& out) {
    for (auto it = box.entries.begin(); it != box.entries.end(); ++it) {
        if (it->id != id) continue;
        out = std::move(*it);
        box.entries.erase(it);
        return true;
    }
    return false;
}

void outbox_served(outbox_target& target) {
    target.failures = 0;
    target.next_try = 0;
}

int64_t outbox_failed(outbox& box, outbox_target& target, uint64_t id, int64_t now) {
    for (outbox_entry& e : box.entries) {
        if (e.id != id) continue;
        e.tries++;
        e.tried = now;
    }
    int64_t pause = OUTBOX_BACKOFF_FIRST_MS;
    for (int i = 0; i < target.failures && pause < OUTBOX_BACKOFF_MAX_MS; i++) pause *= 2;
    pause = std::min(pause, OUTBOX_BACKOFF_MAX_MS);
    target.failures++;
    target.next_try = now + pause;
    return pause;
}

std::vector<outbox_entry> outbox_expired(outbox& box, int64_t now) {
    std::vector<outbox_entry> expired;
    for (auto it = box.entries.begin(); it != box.entries.end();) {
        if (now - it->since >= OUTBOX_WAIT_MS) {
            expired.push_back(std::move(*it));
            it = box.entries.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

size_t outbox_owed(const outbox& box, const std::string& target) {
    size_t n = 0;
    for (const outbox_entry& e : box.entries) n += e.target == target ? 1 : 0;
    return n;
}

void outbox_unpark(outbox_target& target) {
    target.parked.clear();
    outbox_served(target);
}
