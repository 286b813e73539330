#include "sms_group.h"

#include <algorithm>
#include <utility>

namespace {

// The one rule, on the fields a group's key is made of.
bool fits(const std::string& sender, int32_t ref, bool ref16, int32_t total, int64_t from,
          int64_t to, const sms_record& part) {
    if (!sms_is_part(part) || part.ref != ref || part.ref16 != ref16 || part.total != total ||
        part.address != sender) {
        return false;
    }
    const int64_t t = sms_instant(part);
    return std::max(to, t) - std::min(from, t) <= SMS_GROUP_SPAN_S;
}

}  // namespace

bool sms_is_part(const sms_record& record) {
    return record.total >= 2 && record.part >= 1 && record.part <= record.total;
}

int64_t sms_instant(const sms_record& record) {
    return record.timestamp - int64_t{record.zone_quarters} * SMS_SECONDS_PER_QUARTER;
}

sms_part_key sms_key_of(const sms_record& part) {
    return {part.address, part.ref, part.ref16, part.total};
}

bool sms_part_fits(const sms_part_key& key, int64_t from, int64_t to, const sms_record& part) {
    return fits(key.sender, key.ref, key.ref16, key.total, from, to, part);
}

std::vector<sms_group> sms_group_records(const std::vector<const sms_record*>& records) {
    std::vector<sms_group> groups;
    for (size_t i = 0; i < records.size(); i++) {
        if (records[i] == nullptr) continue;
        const sms_record& r = *records[i];
        const int at = static_cast<int>(i);
        const int64_t t = sms_instant(r);
        sms_group* home = nullptr;
        if (sms_is_part(r)) {
            const auto slot = static_cast<size_t>(r.part - 1);
            for (sms_group& g : groups) {
                // Its part count first: the slot must exist before it is looked at.
                if (g.slots.size() != static_cast<size_t>(r.total) || g.slots[slot] >= 0) continue;
                // A group's first slot filled holds a part of its key.
                const sms_record& member = *records[static_cast<size_t>(g.slots[g.first])];
                if (fits(member.address, member.ref, member.ref16, member.total, g.from, g.to, r)) {
                    home = &g;
                    break;
                }
            }
        }
        if (home == nullptr) {
            groups.emplace_back();
            home = &groups.back();
            home->slots.assign(sms_is_part(r) ? static_cast<size_t>(r.total) : 1, -1);
            home->from = home->to = t;
        }
        const size_t slot = home->slots.size() > 1 ? static_cast<size_t>(r.part - 1) : 0;
        home->slots[slot] = at;
        if (home->present == 0 || slot < home->first) home->first = slot;
        home->present++;
        home->from = std::min(home->from, t);
        home->to = std::max(home->to, t);
    }
    return groups;
}
