// Connections as the application sees them: the table of eight, identifiers
// and lookups, callback pairing, refused and silent handshakes, server-side
// close, keep-alive and the dropping of silent peers, broadcast, descriptors kept from child
// processes, and the fatal start-up failures of a separate server process.
#include "websocket_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "process.h"
#include "test_support.h"
#include "websocket_accept.h"
#include "websocket_frames.h"
#include "ws_test_client.h"
#include "ws_test_server.h"

namespace {

constexpr uint8_t FIN = 0x80;
constexpr uint8_t TEXT = 0x1, CLOSE = 0x8, PING = 0x9, PONG = 0xA;

struct open_client {
    unique_fd fd;
    uint64_t id = 0;
};

open_client open_one() {
    open_client c;
    size_t before = open_count();
    c.fd = ws_open(test_server_port());
    if (c.fd) c.id = wait_new_open(before);
    return c;
}

// Sends "echo:<text>" and expects <text> back.
bool echoes(int fd, const std::string& text) {
    if (!send_bytes(fd, client_frame(FIN | TEXT, "echo:" + text))) return false;
    auto got = read_frame(fd);
    return got && got->payload == text;
}

bool freed(uint64_t id) {
    return wait_until([&] { return wss_client_state(id) == -1; }, kWait);
}

// The events of connections from first on: identifiers only grow, so the
// events of other tests' connections (some still closing) never count.
std::vector<ws_event> events_from(uint64_t first) {
    std::vector<ws_event> mine;
    for (const ws_event& e : recorded_events()) {
        if (e.id >= first) mine.push_back(e);
    }
    return mine;
}

}  // namespace

TEST(WebSocketServer, NinthConnectionIsClosedWithoutReply) {
    std::vector<open_client> clients;
    for (size_t i = 0; i < WSS_MAX_CLIENTS; ++i) {
        clients.push_back(open_one());
        ASSERT_TRUE(clients.back().fd);
        ASSERT_NE(clients.back().id, 0u);
    }
    unique_fd ninth = loopback_connect(test_server_port());
    ASSERT_TRUE(ninth);
    send_bytes(ninth.get(), upgrade_request());  // may already fail: the server closed it
    std::string extra;
    EXPECT_TRUE(wait_eof(ninth.get(), kWait, &extra));
    EXPECT_EQ(extra, "");
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_TRUE(echoes(clients[i].fd.get(), "still here " + std::to_string(i)));

    // The record of the first to end goes to the next connection.
    clients[3].fd.reset();
    ASSERT_TRUE(freed(clients[3].id));
    open_client next = open_one();
    ASSERT_TRUE(next.fd);
    EXPECT_EQ(next.id, clients.back().id + 1) << "the refused connection took no identifier";
    EXPECT_TRUE(echoes(next.fd.get(), "taken over"));

    // The table is shared with the other cases: leave every record free, not
    // only closed on this side (the server notices a close a moment later).
    clients.push_back(std::move(next));
    for (open_client& c : clients) c.fd.reset();
    for (const open_client& c : clients) EXPECT_TRUE(freed(c.id)) << c.id;
}

TEST(WebSocketServer, IdentifiersAndLookups) {
    open_client a = open_one();
    open_client b = open_one();
    ASSERT_TRUE(a.fd && b.fd);
    EXPECT_GE(a.id, 1u);
    EXPECT_EQ(b.id, a.id + 1);

    EXPECT_EQ(wss_client_state(a.id), WSS_STATE_OPEN);
    EXPECT_EQ(wss_client_address(a.id), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(wss_client_port(a.id),
              std::optional<std::string>(std::to_string(local_port(a.fd.get()))));
    EXPECT_EQ(wss_get_context(a.id), nullptr);
    int marker = 0;
    wss_set_user(a.id, &marker);
    EXPECT_EQ(wss_get_user(a.id), &marker);
    EXPECT_EQ(wss_get_user(b.id), nullptr);

    a.fd.reset();
    ASSERT_TRUE(freed(a.id));
    EXPECT_EQ(wss_client_address(a.id), std::nullopt);
    EXPECT_EQ(wss_client_port(a.id), std::nullopt);
    EXPECT_EQ(wss_get_user(a.id), nullptr);
    EXPECT_EQ(wss_send_text(a.id, "gone"), -1);
    EXPECT_EQ(wss_close_client(a.id), -1);
    EXPECT_EQ(wss_client_state(b.id + 1000), -1);

    // A new connection reuses a's record but never its identifier, nor its user value.
    open_client c = open_one();
    ASSERT_TRUE(c.fd);
    EXPECT_EQ(c.id, b.id + 1);
    EXPECT_EQ(wss_client_state(a.id), -1);
    EXPECT_EQ(wss_get_user(c.id), nullptr);
}

TEST(WebSocketServer, CallbacksPairAndFailedHandshakesCauseNone) {
    uint16_t port = test_server_port();
    uint64_t first = 0;
    {
        open_client ok = open_one();
        ASSERT_TRUE(ok.fd);
        first = ok.id;
    }
    ASSERT_TRUE(wait_until([&] { return events_from(first).size() == 2; }, kWait));

    struct refused {
        const char* name;
        std::string request;
        std::string reply;
    };
    const std::string no_key = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n";
    const refused cases[] = {
        {"no key", no_key, ""},
        {"key without blank", "GET / HTTP/1.1\r\nSec-WebSocket-Key:abc\r\n\r\n", ""},
        {"request over 2047 bytes",
         "GET / HTTP/1.1\r\nX-Fill: " + std::string(2100, 'f') + "\r\n\r\n", ""},
        {"foreign origin", upgrade_request("Origin: http://attacker.example.com\r\n"),
         "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"rebinding pair",
         "GET / HTTP/1.1\r\nHost: attacker.example.com:8765\r\nOrigin: "
         "http://attacker.example.com\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"silent client", "", ""},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.name);
        unique_fd fd = loopback_connect(port);
        ASSERT_TRUE(fd);
        send_bytes(fd.get(), c.request);
        std::string got;
        EXPECT_TRUE(wait_eof(fd.get(), kWait, &got));
        EXPECT_EQ(got, c.reply);
    }
    // Allowed origins still get in.
    for (const std::string& origin : {std::string("Origin: ") + kTestAllowedOrigin,
                                      std::string("Origin: http://127.0.0.1:8001")}) {
        unique_fd fd = loopback_connect(port);
        ASSERT_TRUE(send_bytes(fd.get(), upgrade_request(origin + "\r\n")));
        EXPECT_EQ(read_response_head(fd.get()).rfind("HTTP/1.1 101 ", 0), 0u) << origin;
    }
    ASSERT_TRUE(wait_until([&] { return events_from(first).size() == 6; }, kWait));

    // Three connections, each with one open followed by one close, and nothing else.
    std::map<uint64_t, std::string> kinds;
    for (const ws_event& e : events_from(first)) kinds[e.id] += e.kind;
    EXPECT_EQ(kinds.size(), 3u);
    for (const auto& [id, seen] : kinds) EXPECT_EQ(seen, "oc") << id;
}

TEST(WebSocketServer, ServerSideClose) {
    // The peer answers: the connection ends at once.
    open_client answered = open_one();
    ASSERT_TRUE(answered.fd);
    ASSERT_EQ(wss_close_client(answered.id), 0);
    auto close = read_frame(answered.fd.get());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->b0, FIN | CLOSE);
    EXPECT_EQ(close->payload, close_payload(1000));
    EXPECT_EQ(wss_client_state(answered.id), WSS_STATE_CLOSING);
    EXPECT_EQ(wss_close_client(answered.id), 0) << "a second close only sends again";
    ASSERT_TRUE(read_frame(answered.fd.get()));
    ASSERT_TRUE(send_bytes(answered.fd.get(), client_frame(FIN | CLOSE, close_payload(1000))));
    std::string extra;
    EXPECT_TRUE(wait_eof(answered.fd.get(), kWait, &extra));
    EXPECT_EQ(extra, "") << "no reply to the peer's answering close";
    EXPECT_TRUE(wait_close_event(answered.id));

    // The peer stays silent: the time-out shuts the connection down.
    open_client silent = open_one();
    ASSERT_TRUE(silent.fd);
    ASSERT_EQ(wss_close_client(silent.id), 0);
    ASSERT_TRUE(read_frame(silent.fd.get()));
    EXPECT_TRUE(wait_eof(silent.fd.get()));
    EXPECT_TRUE(wait_close_event(silent.id));
    EXPECT_TRUE(freed(silent.id));

    // While closing, anything but a close frame ends the connection, undelivered.
    open_client chatty = open_one();
    ASSERT_TRUE(chatty.fd);
    ASSERT_EQ(wss_close_client(chatty.id), 0);
    ASSERT_TRUE(read_frame(chatty.fd.get()));
    ASSERT_TRUE(send_bytes(chatty.fd.get(), client_frame(FIN | TEXT, "late")));
    EXPECT_TRUE(wait_eof(chatty.fd.get()));
    ASSERT_TRUE(wait_close_event(chatty.id));
    for (const ws_event& e : events_of(chatty.id)) EXPECT_NE(e.kind, 'm');
}

TEST(WebSocketServer, KeepAlivePings) {
    open_client answering = open_one();
    open_client mute = open_one();
    ASSERT_TRUE(answering.fd && mute.fd);
    auto ping_number = [](const std::optional<server_frame>& f) -> int {
        if (!f || f->b0 != (FIN | PING) || f->payload.size() != 4) return -1;
        return (static_cast<uint8_t>(f->payload[2]) << 8) | static_cast<uint8_t>(f->payload[3]);
    };

    wss_ping(answering.id, 0);  // a lag of 0 does nothing
    EXPECT_TRUE(echoes(answering.fd.get(), "no ping before me"));

    // An unsolicited PONG 0 arrives before any PING and must not count.
    ASSERT_TRUE(send_bytes(mute.fd.get(), client_frame(FIN | PONG, std::string("\0\0\0\0", 4))));
    EXPECT_TRUE(echoes(mute.fd.get(), "pong sent"));

    for (int round = 0; round < 3; ++round) {
        wss_ping(answering.id, 1);
        auto ping = read_frame(answering.fd.get());
        ASSERT_EQ(ping_number(ping), round);
        ASSERT_TRUE(send_bytes(answering.fd.get(), client_frame(FIN | PONG, ping->payload)));
        EXPECT_TRUE(echoes(answering.fd.get(), "pong processed"));
    }
    EXPECT_EQ(wss_client_state(answering.id), WSS_STATE_OPEN);

    wss_ping(mute.id, 1);  // lag 1: kept
    EXPECT_EQ(ping_number(read_frame(mute.fd.get())), 0);
    EXPECT_EQ(wss_client_state(mute.id), WSS_STATE_OPEN);
    wss_ping(mute.id, 1);  // lag 2: dropped
    EXPECT_EQ(ping_number(read_frame(mute.fd.get())), 1);
    EXPECT_TRUE(wait_eof(mute.fd.get()));
    EXPECT_TRUE(wait_close_event(mute.id));

    // An identifier that names no connection probes every open one.
    wss_ping(UINT64_MAX - 1, 5);
    EXPECT_EQ(ping_number(read_frame(answering.fd.get())), 3);
}

// Peers that vanish (a phone changing network, a laptop asleep) must not
// hold the table for ever: after a silence the server pings, and a peer that
// then sends nothing at all is dropped; one that answers stays. A message
// that stops half-way ends its connection without waiting for the silence.
TEST(WebSocketServer, SilentPeersArePingedAndDropped) {
    using clock = std::chrono::steady_clock;
    constexpr uint32_t kPingMs = 300, kCloseMs = 300, kMessageMs = 150;
    wss_server config;
    config.host = "127.0.0.1";
    config.thread_loop = 1;
    config.idle_ping_ms = kPingMs;
    config.idle_close_ms = kCloseMs;
    config.message_timeout_ms = kMessageMs;
    ASSERT_EQ(wss_start(config, nullptr), 0);

    std::vector<unique_fd> vanished;
    for (size_t i = 0; i + 1 < WSS_MAX_CLIENTS; ++i) {
        vanished.push_back(ws_open(config.port));
        ASSERT_TRUE(vanished.back()) << i;
    }
    unique_fd answering = ws_open(config.port);
    ASSERT_TRUE(answering);
    unique_fd ninth = loopback_connect(config.port);
    send_bytes(ninth.get(), upgrade_request());
    EXPECT_TRUE(wait_eof(ninth.get())) << "the table is full";

    // The answering peer replies to every PING for a while, well past the
    // time the others are dropped.
    const auto start = clock::now();
    int pings = 0;
    while (clock::now() - start < std::chrono::milliseconds(3 * (kPingMs + kCloseMs))) {
        auto ping = read_frame(answering.get(), std::chrono::milliseconds(2 * kPingMs));
        ASSERT_TRUE(ping) << "the answering peer was dropped";
        ASSERT_EQ(ping->b0, FIN | PING);
        ++pings;
        ASSERT_TRUE(send_bytes(answering.get(), client_frame(FIN | PONG, ping->payload)));
    }
    EXPECT_GE(pings, 2);
    for (unique_fd& fd : vanished) {
        auto ping = read_frame(fd.get());
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->b0, FIN | PING);
        EXPECT_TRUE(wait_eof(fd.get(), std::chrono::milliseconds(100)));  // long since
    }
    // Their records are free again.
    unique_fd later = ws_open(config.port);
    ASSERT_TRUE(later);

    // A message announced but never sent: gone after the message time-out,
    // before any PING (nothing at all arrives before the end; a loaded
    // machine may be late, so the bound is the PING, not the clock).
    ASSERT_TRUE(send_bytes(later.get(), client_header(FIN | TEXT, WSS_MAX_MESSAGE) + "abc"));
    std::string extra;
    const auto sent = clock::now();
    EXPECT_TRUE(wait_eof(later.get(), kWait, &extra));
    EXPECT_EQ(extra, "") << "a PING came before the end";
    EXPECT_GE(clock::now() - sent, std::chrono::milliseconds(kMessageMs - 50));
}

// A peer that takes no bytes (a phone gone to sleep mid-reply) must not hold
// a sender for ever: once the socket's buffers are full, a send gives up
// after this server's own time-out and the connection is dropped. The shared
// test server in this process waits 10 s; this one waits 300 ms.
TEST(WebSocketServer, ASendToAPeerThatReadsNothingGivesUpAfterTheServersTimeOut) {
    using clock = std::chrono::steady_clock;
    static std::atomic<int> opened{0};
    wss_server config;
    config.host = "127.0.0.1";
    config.thread_loop = 1;
    config.timeout_ms = 300;
    config.events.on_open = [](uint64_t) { opened++; };
    ASSERT_EQ(wss_start(config, nullptr), 0);
    unique_fd sleeper = ws_open(config.port);  // never read below
    ASSERT_TRUE(sleeper);
    // The client has its 101 a moment before the server counts it open.
    ASSERT_TRUE(wait_until([] { return opened.load() == 1; }, kWait));

    const std::string block(1 << 16, 'x');
    const auto start = clock::now();
    int result = 0;
    for (int blocks = 0; blocks < 2048; ++blocks) {  // 128 MiB: far past any socket buffer
        result = wss_broadcast_binary(config.port, block.data(), block.size());
        if (result <= 0) break;
    }
    EXPECT_EQ(result, -1) << "every send went through";
    EXPECT_LT(clock::now() - start, std::chrono::seconds(8));  // one 10-s wait would be more
    // Dropped: no open connection is left to send to.
    EXPECT_TRUE(wait_until([&] { return wss_broadcast_binary(config.port, "x", 1) == 0; }, kWait));
}

TEST(WebSocketServer, BroadcastReachesOpenConnectionsOfThePort) {
    uint16_t port = test_server_port();
    open_client a = open_one();
    open_client b = open_one();
    ASSERT_TRUE(a.fd && b.fd);
    EXPECT_EQ(wss_broadcast_text(port, "all"), 2 * 5);
    for (int fd : {a.fd.get(), b.fd.get()}) {
        auto got = read_frame(fd);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, "all");
    }
    EXPECT_EQ(wss_broadcast_binary(static_cast<uint16_t>(port + 1), "x", 1), 0);
    EXPECT_TRUE(echoes(a.fd.get(), "nothing else came"));
}

TEST(WebSocketServer, SocketsAreNotInheritedByChildren) {
    open_client c = open_one();
    ASSERT_TRUE(c.fd);
    auto listing = child_run({"sh", "-c", "ls -l /proc/self/fd/"}, child_stderr::join, 1 << 16);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->output.find("socket:"), std::string::npos) << listing->output;
}

TEST(WebSocketServer, AcceptLoopOnTheCallingThread) {
    // The driver takes a free port itself and runs the accept loop in main();
    // it names the port on the line before the waiting line.
    auto driver = start_driver({"--port", "0", "--foreground"});
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver_wait_for(*driver, "Waiting for incoming connections...\n"))
        << driver->output;
    unsigned port = 0;
    const size_t at = driver->output.find("main thread accepts on ");
    ASSERT_EQ(sscanf(driver->output.c_str() + at, "main thread accepts on %u", &port), 1);
    unique_fd fd = ws_open(static_cast<uint16_t>(port));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(send_bytes(fd.get(), client_frame(FIN | TEXT, "from main")));
    auto echo = read_frame(fd.get());
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "from main");
    EXPECT_EQ(driver->output.find("port "), std::string::npos) << "wss_start returned";
}

TEST(WebSocketServer, StartUpFailuresAreFatal) {
    // The port is taken.
    unique_fd taken = loopback_listener();
    ASSERT_TRUE(taken);
    auto busy =
        child_run(target_command({WS_DRIVER, "--port", std::to_string(local_port(taken.get()))}),
                  child_stderr::join, 4096);
    ASSERT_TRUE(busy);
    EXPECT_TRUE(WIFEXITED(busy->status) && WEXITSTATUS(busy->status) == 255) << busy->status;
    // The system's own text: glibc and musl word it differently.
    EXPECT_EQ(busy->output, std::string("Bind failed: ") + strerror(EADDRINUSE) + "\n");

    // The host does not resolve: in a network namespace of its own, so the
    // lookup fails at once and no query leaves the machine.
    auto unresolved =
        child_run(target_command({WS_DRIVER, "--host", "no-such-host.invalid"}, {"unshare", "-n"}),
                  child_stderr::join, 4096);
    ASSERT_TRUE(unresolved);
    if (WIFEXITED(unresolved->status) && unresolved->output.find("unshare:") == 0)
        GTEST_SKIP() << "no network namespaces here: " << unresolved->output;
    EXPECT_TRUE(WIFEXITED(unresolved->status) && WEXITSTATUS(unresolved->status) == 255);
    EXPECT_EQ(unresolved->output.rfind("getaddrinfo() failed: ", 0), 0u) << unresolved->output;
}
