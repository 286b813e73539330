// Interoperability with python3-websockets, a client nobody here wrote, run
// against the stand-alone driver: messages, fragments, pings, close codes,
// and the Origin rule as a browser-like client meets it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "process.h"
#include "ws_test_server.h"

namespace {

constexpr const char* kPython = "/usr/bin/python3";

void run_scenario(const std::string& scenario) {
    auto driver = start_driver({"--origin", "https://console.example"});
    ASSERT_TRUE(driver);
    uint16_t port = driver_port(*driver);
    ASSERT_NE(port, 0) << driver->output;
    auto run = child_run({kPython, NET_TEST_DIR "/ws_interop.py", std::to_string(port), scenario},
                         child_stderr::join, 1 << 16);
    ASSERT_TRUE(run);
    EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) << run->output;
    EXPECT_EQ(run->output.find("FAILED"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("ok "), std::string::npos) << run->output;
}

}  // namespace

TEST(WebSocketInterop, MessagesFragmentsAndPings) {
    run_scenario("messages");
}
TEST(WebSocketInterop, CloseCodesAndCallbacks) {
    run_scenario("close");
}
TEST(WebSocketInterop, ForeignOriginsAreRefused) {
    run_scenario("origins");
}
