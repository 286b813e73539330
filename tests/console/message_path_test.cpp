// The console's message path with the real connection layer in this test
// process: a command that hangs ends at its deadline with its whole process
// group while another client waits its turn, a reply whose send fails
// part-way ends that connection without another frame behind the broken one,
// while the next client is served, each connection's replies are sealed
// with its own key only, and SERVER_INFO is answered while a command runs.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client_events.h"
#include "command_turn.h"
#include "json_reader.h"
#include "message_protocol.h"
#include "modem_sim.h"
#include "reply_seal.h"
#include "test_support.h"
#include "websocket_accept.h"
#include "websocket_server.h"
#include "ws_test_client.h"

namespace {

constexpr uint8_t FIN = 0x80;
constexpr uint8_t TEXT = 0x1;
// Short enough that no test waits long for a reader that stopped reading.
constexpr uint32_t kSendTimeoutMs = 300;

// What the server's messages are carried out with; a test sets it up before
// the server starts.
console_service& test_service() {
    static console_service* const service = new console_service;
    return *service;
}

// The console's callbacks behind a server on a free port, started once.
uint16_t console_port() {
    static const uint16_t port = [] {
        wss_server server;
        server.context = &test_service();
        server.host = "127.0.0.1";
        server.thread_loop = 1;
        server.timeout_ms = kSendTimeoutMs;
        server.events.on_open = on_client_open;
        server.events.on_close = on_client_close;
        server.events.on_message = on_client_message;
        return wss_start(server, nullptr) == 0 ? server.port : uint16_t{0};
    }();
    return port;
}

std::string reply_text(int fd, std::chrono::milliseconds timeout) {
    std::optional<server_frame> frame = read_frame(fd, timeout);
    return frame ? frame->payload : std::string("<no reply>");
}

}  // namespace

TEST(MessagePath, HungCommandEndsAtItsDeadlineAndTheNextClientIsServed) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    // Set before the server starts.
    server_config& cfg = test_service().settings;
    cfg.serial_mode = "direct";
    cfg.serial_port = sim->port();
    cfg.shell_timeout_s = 1;
    ASSERT_NE(console_port(), 0);

    // The markers name this test process: another run of the suite on the
    // same machine must not be taken for this one's commands.
    const std::string run = std::to_string(getpid());
    const struct {
        const char* what;
        std::string command;
        std::string marker;  // in the command line of a process of the group
    } rows[] = {
        {"a command that hangs", "CMD(echo started; sleep 1000; : hang-marker-1-" + run + ")",
         "hang-marker-1-" + run},
        {"a background child that holds the output pipe",
         "CMD(sh -c 'sleep 1000; : hang-marker-2-" + run + "' & echo started)",
         "hang-marker-2-" + run},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        unique_fd hung = ws_open(console_port());
        unique_fd other = ws_open(console_port());
        ASSERT_TRUE(hung && other);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_bytes(
            hung.get(),
            client_frame(FIN | TEXT, R"({"msg_id":"h","cmd_to_send":")" + r.command + R"("})")));
        // The shell that started a background child may already be gone:
        // any live process of the command gives its group.
        pid_t group = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                for (pid_t pid : processes_running(r.marker)) {
                    if ((group = process_group(pid)) > 0) return true;
                }
                return false;
            },
            std::chrono::seconds(5)));
        // Waits for the message lock while the hung command holds it.
        ASSERT_TRUE(send_bytes(other.get(), client_frame(FIN | TEXT, "AT")));

        std::string reply = reply_text(hung.get(), std::chrono::seconds(10));
        int64_t answered = ms_since(start);
        EXPECT_EQ(jr_find_string(reply.c_str(), "result"),
                  std::optional<std::string>("started\n命令超时\nERROR"))
            << reply;
        EXPECT_GE(answered, 1000);
        EXPECT_LT(answered, 5000);
        EXPECT_TRUE(
            wait_until([&] { return group_members(group).empty(); }, std::chrono::seconds(5)))
            << "a process of group " << group << " survived";

        // The other client's AT command is answered right after.
        std::string at = reply_text(other.get(), std::chrono::seconds(3));
        EXPECT_NE(at.find(R"("success":true)"), std::string::npos) << at;
        EXPECT_NE(at.find("OK"), std::string::npos) << at;
        EXPECT_LT(ms_since(start) - answered, 2000);
    }
}

TEST(MessagePath, ReplyThatFailsPartWayEndsItsConnection) {
    ASSERT_NE(console_port(), 0);
    // A reader that takes almost nothing and then stops reading.
    unique_fd stalled = loopback_connect(console_port(), 2048);
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(send_bytes(stalled.get(), upgrade_request()));
    ASSERT_EQ(read_response_head(stalled.get()).rfind("HTTP/1.1 101", 0), 0u);
    // Each reply escapes 60000 control bytes to six bytes each; twenty of
    // them are more than the socket buffers can take (4 MiB at the most).
    const std::string big = "CMD(head -c 60000 /dev/zero | tr '\\000' '\\001')";
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(send_bytes(stalled.get(), client_frame(FIN | TEXT, big)));
    }

    // The server names the connection by the peer's port.
    const std::string peer_port = std::to_string(local_port(stalled.get()));
    uint64_t id = 0;
    for (uint64_t candidate = 1; candidate < 1000 && id == 0; ++candidate) {
        if (wss_client_port(candidate) == peer_port) id = candidate;
    }
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(wait_until([&] { return wss_client_state(id) == -1; }, std::chrono::seconds(20)))
        << "the connection outlived its failed reply";

    // The next client is served.
    unique_fd next = ws_open(console_port());
    ASSERT_TRUE(next);
    ASSERT_TRUE(send_bytes(next.get(), client_frame(FIN | TEXT, "CMD(echo next)")));
    std::string answer = reply_text(next.get(), std::chrono::seconds(10));
    EXPECT_EQ(answer, R"({"success":true,"data":"next\nOK","error":null})");

    // Now the stalled reader reads: whole replies, then the start of one
    // more, then the end of the connection; nothing behind the broken frame.
    std::string stream;
    EXPECT_TRUE(wait_eof(stalled.get(), std::chrono::seconds(20), &stream));
    size_t pos = 0;
    int whole = 0;
    bool cut = false;
    while (pos < stream.size()) {
        ASSERT_FALSE(cut) << "bytes after a broken frame";
        ASSERT_GE(stream.size() - pos, 10u);
        ASSERT_EQ(static_cast<uint8_t>(stream[pos]), FIN | TEXT);
        ASSERT_EQ(static_cast<uint8_t>(stream[pos + 1]), 127);
        uint64_t declared = 0;
        for (size_t i = pos + 2; i < pos + 10; ++i) {
            declared = declared << 8 | static_cast<uint8_t>(stream[i]);
        }
        EXPECT_EQ(stream.compare(pos + 10, 11, R"({"success":)"), 0);
        if (stream.size() - pos - 10 < declared) {
            cut = true;
            pos = stream.size();
        } else {
            EXPECT_EQ(stream[pos + 10 + declared - 1], '}');
            pos += 10 + declared;
            ++whole;
        }
    }
    EXPECT_TRUE(cut) << whole << " whole replies and no broken one";
    EXPECT_LT(whole, 19);
}

TEST(MessagePath, EachConnectionSealsWithItsOwnKey) {
    ASSERT_NE(console_port(), 0);
    unique_fd a = ws_open(console_port());
    unique_fd b = ws_open(console_port());
    ASSERT_TRUE(a && b);
    const std::string info = server_info_answer(true, test_service().settings.shell_timeout_s, {});
    auto ask = [](int fd, const std::string& message) {
        if (!send_bytes(fd, client_frame(FIN | TEXT, message))) return std::string("<not sent>");
        const std::string reply = reply_text(fd, std::chrono::seconds(10));
        return jr_find_string(reply.c_str(), "result").value_or("<no result in " + reply + ">");
    };
    auto opened = [](const std::string& sealed) {
        if (sealed.rfind(SEAL_PREFIX, 0) != 0) return "<not sealed: " + sealed + ">";
        return open_sealed_with("key-a", sealed.substr(4)).value_or("<not opened>");
    };

    // Tab A turns sealing on; tab B, opened beside it, never does.
    EXPECT_EQ(
        opened(ask(a.get(), R"({"msg_id":"a1","cmd_to_send":"SERVER_INFO","pub_key":"key-a"})")),
        info);
    EXPECT_EQ(ask(b.get(), R"({"msg_id":"b1","cmd_to_send":"SERVER_INFO"})"), info);
    // A's key holds across its requests.
    EXPECT_EQ(opened(ask(a.get(), R"({"msg_id":"a2","cmd_to_send":"SERVER_INFO"})")), info);
    EXPECT_EQ(ask(b.get(), R"({"msg_id":"b2","cmd_to_send":"SERVER_INFO"})"), info);
}

// While a command holds the turn, a client's SERVER_INFO is answered at
// once and says so, even behind a command of its own that waits for the
// turn; a plain SERVER_INFO, which the client matches by order, keeps its
// place behind that command.
TEST(MessagePath, StatusIsAnsweredAtOnceWhileAnotherCommandRuns) {
    ASSERT_NE(console_port(), 0);
    unique_fd b = ws_open(console_port());
    ASSERT_TRUE(b);
    auto send = [&](const std::string& message) {
        return send_bytes(b.get(), client_frame(FIN | TEXT, message));
    };
    auto result = [](const std::string& reply) {
        return jr_find_string(reply.c_str(), "result").value_or("<no result in " + reply + ">");
    };
    std::optional<command_turn> other;
    other.emplace(UINT64_MAX, turn_kind::shell);  // another connection's shell command

    ASSERT_TRUE(send(R"j({"msg_id":"b1","cmd_to_send":"CMD(echo b1)"})j"));
    ASSERT_TRUE(send(R"({"msg_id":"b2","cmd_to_send":"SERVER_INFO"})"));
    const std::string info = result(reply_text(b.get(), std::chrono::seconds(10)));
    EXPECT_NE(info.find("BUSY=other\nBUSY_KIND=shell\nBUSY_SECONDS="), std::string::npos) << info;
    ASSERT_TRUE(send("SERVER_INFO"));
    // Nothing more comes while the turn is held.
    EXPECT_FALSE(read_frame(b.get(), std::chrono::milliseconds(300)));

    other.reset();
    EXPECT_EQ(result(reply_text(b.get(), std::chrono::seconds(10))), "b1\nOK");
    const std::string plain = reply_text(b.get(), std::chrono::seconds(10));
    EXPECT_NE(plain.find(R"("success":true)"), std::string::npos) << plain;
    EXPECT_NE(plain.find("BUSY=none"), std::string::npos) << plain;
}
