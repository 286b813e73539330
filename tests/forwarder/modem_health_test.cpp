// The modem's and SIM's troubles as the owner is told of them: each once
// when it has lasted its time, never again while it stands (a restart
// included), once more when it is over; and the modem's answers they are
// read from.
#include "modem_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forwarder_state.h"
#include "test_support.h"

namespace {

constexpr int64_t kMinute = int64_t{60} * 1000;

health_reading all_well() {
    health_reading r;
    r.port_present = true;
    r.sim_ready = true;
    r.registered = true;
    r.count = 10;
    r.capacity = 50;
    return r;
}

struct trouble {
    const char* what;
    void (*make)(health_reading&);
    int64_t after;       // how long it lasts before it is told
    const char* raised;  // a piece of each notice
    const char* over;
};

const trouble kTroubles[] = {
    {"sim", [](health_reading& r) { r.sim_ready = false; }, 0, "SIM卡未插入或已锁定",
     "SIM卡已恢复"},
    {"registration", [](health_reading& r) { r.registered = false; }, 10 * kMinute,
     "已超过10分钟未注册", "已重新注册"},
    {"storage", [](health_reading& r) { r.count = 45; }, 0, "短信存储已用 45/50", "已有空间"},
    {"port", [](health_reading& r) { r.port_present = false; }, 5 * kMinute,
     "端口 /dev/ttyUSB2 已消失超过5分钟", "端口 /dev/ttyUSB2 已恢复"},
};

// The notices of one pass, as "+text" (raised) or "-text" (over).
std::vector<std::string> pass(forwarder_state& s, const health_reading& r, int64_t now,
                              bool* changed = nullptr) {
    bool dummy = false;
    std::vector<std::string> out;
    for (const health_notice& n :
         health_update(s.health, r, "/dev/ttyUSB2", now, changed ? changed : &dummy)) {
        out.push_back((n.raised ? "+" : "-") + n.text);
    }
    return out;
}

TEST(ModemHealth, EachTroubleIsToldOnceAndOnceOverAcrossARestart) {
    for (const trouble& t : kTroubles) {
        SCOPED_TRACE(t.what);
        temp_dir dir;
        const std::string path = dir.file("state.json");
        forwarder_state s;
        health_reading bad = all_well();
        t.make(bad);
        const int64_t t0 = 1000;

        EXPECT_TRUE(pass(s, all_well(), t0 - 1).empty());
        bool changed = false;
        std::vector<std::string> first = pass(s, bad, t0, &changed);
        EXPECT_TRUE(changed) << "the start of a trouble is kept";
        if (t.after > 0) {
            EXPECT_TRUE(first.empty());
            EXPECT_TRUE(pass(s, bad, t0 + t.after - 1).empty());
            first = pass(s, bad, t0 + t.after);
        }
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].rfind('+', 0), 0u);
        EXPECT_NE(first[0].find(t.raised), std::string::npos) << first[0];

        changed = false;
        EXPECT_TRUE(pass(s, bad, t0 + t.after + 13000, &changed).empty());
        EXPECT_FALSE(changed) << "a pass that changes nothing saves nothing";

        // A restart: the record read back tells nothing again.
        ASSERT_TRUE(forwarder_state_save(path, s));
        forwarder_state again;
        ASSERT_TRUE(forwarder_state_load(path, again));
        EXPECT_TRUE(pass(again, bad, t0 + t.after + 26000).empty());

        std::vector<std::string> over = pass(again, all_well(), t0 + t.after + 39000);
        ASSERT_EQ(over.size(), 1u);
        EXPECT_EQ(over[0].rfind('-', 0), 0u);
        EXPECT_NE(over[0].find(t.over), std::string::npos) << over[0];
        EXPECT_TRUE(pass(again, all_well(), t0 + t.after + 52000).empty());

        // And the next time it happens, it is told again.
        const int64_t t1 = t0 + t.after + 60000;
        std::vector<std::string> next = pass(again, bad, t1);
        if (t.after > 0) next = pass(again, bad, t1 + t.after);
        EXPECT_EQ(next.size(), 1u);
    }
}

TEST(ModemHealth, ShortTroublesAndUnknownReadingsTellNothing) {
    forwarder_state s;
    health_reading bad = all_well();
    bad.registered = false;
    bad.port_present = false;
    EXPECT_TRUE(pass(s, bad, 0).empty());
    // Back within the windows: neither raised nor over is told.
    EXPECT_TRUE(pass(s, all_well(), 4 * kMinute).empty());
    EXPECT_TRUE(pass(s, bad, 5 * kMinute).empty());

    // Nothing readable (the modem does not answer) moves no mark: the
    // port's window still counts from its start.
    health_reading unknown;
    bool changed = false;
    EXPECT_TRUE(pass(s, unknown, 6 * kMinute, &changed).empty());
    EXPECT_FALSE(changed);
    health_reading gone = unknown;
    gone.port_present = false;
    EXPECT_EQ(pass(s, gone, 10 * kMinute).size(), 1u);
}

TEST(ModemHealth, ARecordFromBeforeHasAllClear) {
    temp_dir dir;
    const std::string path = dir.file("state.json");
    write_file(path, R"({"version":1,"clock":5,"started":true,"next":1,"targets":[],)"
                     R"("outbox":[],"partial":[],"seen":[]})");
    forwarder_state s;
    ASSERT_TRUE(forwarder_state_load(path, s));
    EXPECT_TRUE(s.health.empty());
    EXPECT_TRUE(pass(s, all_well(), 10).empty());
}

TEST(ModemHealth, AnswersRead) {
    struct sim_case {
        const char* answer;
        int ready;  // 1, 0, -1: cannot tell
    };
    for (const sim_case& c : std::vector<sim_case>{
             {"\r\n+CPIN: READY\r\n\r\nOK\r\n", 1},
             {"AT+CPIN?\r\r\n+CPIN: READY\r\nOK\r\n", 1},
             {"\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", 0},
             {"\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n", 0},
             {"\r\n+CME ERROR: 10\r\n", 0},
             {"\r\nERROR\r\n", 0},
             {"", -1},
             {"\r\nOK\r\n", -1},
         }) {
        const std::optional<bool> r = health_sim_ready(c.answer);
        EXPECT_EQ(r ? int{*r} : -1, c.ready) << c.answer;
    }
    struct reg_case {
        const char* answer;
        const char* tag;
        int registered;
    };
    for (const reg_case& c : std::vector<reg_case>{
             {"\r\n+CEREG: 2,1,\"1A2B\",\"0C0D0E0\",7\r\n\r\nOK\r\n", "+CEREG", 1},
             {"\r\n+CEREG: 0,5\r\n\r\nOK\r\n", "+CEREG", 1},
             {"\r\n+CEREG: 0,0\r\n\r\nOK\r\n", "+CEREG", 0},
             {"\r\n+CEREG: 2,2\r\n\r\nOK\r\n", "+CEREG", 0},
             {"\r\n+CEREG: 0,3\r\n\r\nOK\r\n", "+CEREG", 0},
             {"\r\n+CREG: 0,1\r\n\r\nOK\r\n", "+CREG", 1},
             // The circuit domain's answer is not the packet domain's.
             {"\r\n+CGREG: 0,1\r\n\r\nOK\r\n", "+CREG", -1},
             {"\r\n+CREG: 0,1\r\n\r\nOK\r\n", "+CEREG", -1},
             {"\r\n+C5GREG: 2,1,\"1A2B\"\r\n\r\nOK\r\n", "+C5GREG", 1},
             {"\r\nERROR\r\n", "+C5GREG", -1},
             {"\r\n+CEREG: 1\r\n\r\nOK\r\n", "+CEREG", -1},
         }) {
        const std::optional<bool> r = health_registered(c.answer, c.tag);
        EXPECT_EQ(r ? int{*r} : -1, c.registered) << c.answer;
    }
}

TEST(ModemHealth, NoticesReadAsTheRoutersOwnMessages) {
    const std::string m = health_message("SIM卡已恢复就绪。");
    EXPECT_EQ(m.rfind("发件人: pellwick\n内容: SIM卡已恢复就绪。\n时间: ", 0), 0u) << m;
}

}  // namespace
