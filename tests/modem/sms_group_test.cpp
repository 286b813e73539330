// What makes stored parts one long message, on records alone: each case is
// a listing and the messages it must give, as the positions of their parts.
#include "sms_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kT0 = 1715603690;  // 2024-05-13 12:34:50 as the clock shows it

struct rec {
    std::string sender = "+8613900000001";
    int32_t ref = 7;
    int32_t total = 3;
    int32_t part = 1;
    int64_t time = kT0;
    bool ref16 = false;
    int32_t zone = 32;
};

sms_record make(const rec& r) {
    sms_record out;
    out.address = r.sender;
    out.sender = r.sender;
    out.ref = r.ref;
    out.ref16 = r.ref16;
    out.total = r.total;
    out.part = r.part;
    out.timestamp = r.time;
    out.zone_quarters = r.zone;
    return out;
}

rec whole() {
    rec r;
    r.ref = 0;
    r.total = 1;
    return r;
}

rec part(int32_t k, int32_t total = 3) {
    rec r;
    r.part = k;
    r.total = total;
    return r;
}

template <typename F>
rec with(rec r, F change) {
    change(r);
    return r;
}

}  // namespace

TEST(SmsGroup, PartsBelongTogetherOnlyWhenEverythingFits) {
    const std::string other = "+8613900000002";
    struct {
        const char* what;
        std::vector<rec> listing;
        std::vector<std::vector<int>> messages;  // slots of each, in order
    } cases[] = {
        {"out of order with a whole message between",
         {part(3), whole(), part(1), part(2)},
         {{2, 3, 0}, {1}}},
        {"a missing part leaves its slot empty", {part(3), part(1)}, {{1, -1, 0}}},
        {"another sender with the same reference",
         {part(1, 2), with(part(2, 2), [&](rec& r) { r.sender = other; }), part(2, 2)},
         {{0, 2}, {-1, 1}}},
        {"another part count", {part(1, 2), part(2, 3)}, {{0, -1}, {-1, 1, -1}}},
        {"a part numbered beyond another message's count",
         {part(1, 2), whole(), part(3, 3)},
         {{0, -1}, {1}, {-1, -1, 2}}},
        {"an 8-bit and a 16-bit reference of the same value",
         {part(1, 2), with(part(2, 2), [](rec& r) { r.ref16 = true; }), part(2, 2)},
         {{0, 2}, {-1, 1}}},
        {"the same number twice: the reference came round again",
         {part(1, 2), part(2, 2), part(1, 2), part(2, 2)},
         {{0, 1}, {2, 3}}},
        {"stamps an hour apart and more are two messages",
         {part(1, 2), with(part(2, 2), [](rec& r) { r.time += SMS_GROUP_SPAN_S + 1; })},
         {{0, -1}, {-1, 1}}},
        {"stamps within the hour, through two centres' zones",
         {part(1, 2), with(part(2, 2),
                           [](rec& r) {
                               r.time -=
                                   8 * 3600 - 40;  // the same moment plus 40 s, on a UTC clock
                               r.zone = 0;
                           })},
         {{0, 1}}},
        {"the span counts from the earliest part to the latest",
         {part(1), with(part(2), [](rec& r) { r.time += SMS_GROUP_SPAN_S; }),
          with(part(3), [](rec& r) { r.time -= 1; })},
         {{0, 1, -1}, {-1, -1, 2}}},
        {"a part numbered beyond its count stands alone", {part(4), part(1)}, {{0}, {1, -1, -1}}},
        {"reference 0 in a header is a reference",
         {with(part(1, 2), [](rec& r) { r.ref = 0; }), with(part(2, 2), [](rec& r) { r.ref = 0; })},
         {{0, 1}}},
    };
    for (const auto& c : cases) {
        std::vector<sms_record> records;
        for (const rec& r : c.listing) records.push_back(make(r));
        std::vector<const sms_record*> ptrs;
        ptrs.reserve(records.size());
        for (const sms_record& r : records) ptrs.push_back(&r);
        std::vector<std::vector<int>> got;
        for (const sms_group& g : sms_group_records(ptrs)) got.push_back(g.slots);
        EXPECT_EQ(got, c.messages) << c.what;
    }
}

TEST(SmsGroup, EntriesThatDidNotDecodeBelongToNone) {
    const sms_record a = make(part(2, 2));
    const sms_record b = make(part(1, 2));
    const std::vector<sms_group> groups = sms_group_records({&a, nullptr, &b});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].slots, (std::vector<int>{2, 0}));
    EXPECT_TRUE(groups[0].complete());
    EXPECT_EQ(groups[0].first, 0u);
}
