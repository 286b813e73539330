// Two programs on one modem that answers at a real modem's pace: the
// console's direct commands and the forwarder's storage count and listing
// (directly and through the tom_modem stand-in) run side by side on one
// port, and every answer must be the asker's own, whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "at_client.h"
#include "command_exec.h"
#include "modem_fixture.h"
#include "modem_lock.h"
#include "modem_sim.h"
#include "pdu_builder.h"
#include "sms_list.h"
#include "test_support.h"

namespace {

constexpr auto kPace = std::chrono::milliseconds(20);  // tens of ms per answer, as real ones
constexpr int kConsoleCommands = 16;                   // at least, and until the forwarder is done
constexpr int kForwarderPasses = 4;                    // two direct, two through the tool

struct lock_dir_scope {
    explicit lock_dir_scope(const std::string& dir) { modem_lock_set_dir(dir); }
    ~lock_dir_scope() { modem_lock_set_dir(""); }
    lock_dir_scope(const lock_dir_scope&) = delete;
    lock_dir_scope& operator=(const lock_dir_scope&) = delete;
};

}  // namespace

TEST(SharedPort, EachProgramGetsItsOwnAnswers) {
    temp_dir locks;
    lock_dir_scope scope(locks.path());
    path_scope path;
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    sim->set_pace(kPace);
    std::vector<std::string> texts;
    for (int i = 0; i < 4; i++) {
        sms_deliver m;
        m.text = "Stored message " + std::to_string(i) + ": " + std::string(100, 'a' + i);
        m.time.minute = i;
        texts.push_back(m.text);
        std::optional<std::string> pdu = build_deliver_pdu(m);
        ASSERT_TRUE(pdu);
        ASSERT_GE(sim->store_next(*pdu), 0);
    }

    // The console: AT+CSQ and ATI in turn, as a client in direct mode sends
    // them; back to back, as the forwarder's passes are, so that neither
    // may keep the other out.
    std::atomic<bool> forwarder_done{false};
    int sent = 0;
    std::vector<std::string> wrong;  // console answers that were not its own
    std::thread console([&] {
        for (int i = 0; i < kConsoleCommands || !forwarder_done; i++, sent++) {
            bool csq = i % 2 == 0;
            std::string answer = direct_exchange(sim->port(), csq ? "AT+CSQ" : "ATI");
            const char* own = csq ? "+CSQ: 20,99" : "Model: Modem Simulator";
            bool ends_ok = answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "OK") == 0;
            if (answer.find(own) == std::string::npos || !ends_ok ||
                answer.find("+CPMS") != std::string::npos ||
                answer.find("+CMGL") != std::string::npos) {
                wrong.push_back(answer);
            }
        }
    });

    // The forwarder meanwhile: passes of count and listing, both ways.
    int passes = 0;
    std::vector<std::string> garbled;
    while (passes < kForwarderPasses) {
        int mode = passes % 2 == 0 ? AT_MODE_DIRECT : AT_MODE_TOOL;
        passes++;
        int count = -1;
        if (modem_storage_count(sim->port().c_str(), mode, count) != 0 || count != 4) {
            garbled.push_back(std::string(mode_name(mode)) + " count " + std::to_string(count));
            continue;
        }
        sms_list list;
        if (sms_list_read(list, sim->port().c_str(), mode) != 0) {
            garbled.push_back(std::string(mode_name(mode)) + " listing failed");
            continue;
        }
        std::vector<std::string> got;
        for (const sms_record& r : list.records) got.push_back(r.content);
        if (got != texts) garbled.push_back(std::string(mode_name(mode)) + " listing differs");
    }
    forwarder_done = true;
    console.join();

    EXPECT_GE(sent, kConsoleCommands);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    EXPECT_TRUE(garbled.empty()) << garbled.size() << " garbled, first: " << garbled.front();
}
