// The connection layer with an access token: what a refused handshake gets
// on the wire and tells the application, the subprotocol named in the 101
// reply, the delay of a failing address, which must neither take any of
// the WSS_MAX_CLIENTS records nor slow a right token, and handshakes that
// never finish, which must not keep anybody out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"
#include "websocket_accept.h"
#include "websocket_server.h"
#include "ws_test_client.h"

namespace {

constexpr const char* kToken = "n0t-Guessable_4711";
constexpr uint32_t kDelayMs = 600;
constexpr uint32_t kClockStepMs = 1;  // the server's clock counts whole milliseconds

std::mutex g_lock;
// What happened, with the peer's address: each test connects from addresses
// of its own, so a late event of another test (a held refusal announced
// when its delay is over, an open that follows its 101) never counts for it.
struct peer_event {
    std::string address;
    wss_refusal reason = wss_refusal::token_wrong;
};
// Guarded by g_lock. Never destroyed: the server's accept thread runs until
// the process ends and may still refuse a held connection while the static
// objects are being torn down.
std::vector<peer_event>& g_refusals = *new std::vector<peer_event>;
std::vector<std::string>& g_open_addresses = *new std::vector<std::string>;
std::atomic<int> g_opens{0};
std::atomic<int> g_closes{0};

void on_open(uint64_t client_id) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_open_addresses.push_back(wss_client_address(client_id).value_or(""));
    }
    g_opens++;
}

void on_close(uint64_t) {
    g_closes++;
}

void on_refused(uint64_t client_id, wss_refusal reason) {
    // The peer texts still answer here: that is what the log line needs.
    EXPECT_TRUE(wss_client_address(client_id).has_value());
    std::lock_guard<std::mutex> lock(g_lock);
    g_refusals.push_back({wss_client_address(client_id).value_or(""), reason});
}

// The refusals of connections from address, in order.
std::vector<wss_refusal> refusals_of(const std::string& address) {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<wss_refusal> mine;
    for (const peer_event& e : g_refusals) {
        if (e.address == address) mine.push_back(e.reason);
    }
    return mine;
}

// How many connections from any of addresses opened.
int opens_of(const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> lock(g_lock);
    int n = 0;
    for (const std::string& a : g_open_addresses) {
        for (const std::string& wanted : addresses) n += a == wanted ? 1 : 0;
    }
    return n;
}

uint16_t auth_server_port() {
    static const uint16_t port = [] {
        wss_server config;
        config.host = "127.0.0.1";
        config.thread_loop = 1;
        config.events.on_open = on_open;
        config.events.on_close = on_close;
        config.events.on_refused = on_refused;
        config.handshake_timeout_ms = 2000;
        config.auth_token = kToken;
        config.fail_delay_ms = kDelayMs;
        config.protocols = {"tarvex"};
        return wss_start(config, nullptr) == 0 ? config.port : uint16_t{0};
    }();
    return port;
}

// A connection to the server from the loopback address `from`.
unique_fd connect_from(const char* from) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return unique_fd();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(auth_server_port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return unique_fd();
    return fd;
}

std::string target_request(const std::string& target, const std::string& headers = "") {
    std::string r = upgrade_request(headers);
    return r.replace(r.find("/chat"), 5, target);
}

// Sends one handshake and returns the head of the answer ("" when none).
std::string answer(int fd, const std::string& request) {
    if (!send_bytes(fd, request)) return "";
    return read_response_head(fd);
}

std::string status_line(const std::string& head) {
    return head.substr(0, head.find("\r\n"));
}

}  // namespace

TEST(WebSocketAuthServer, RefusedHandshakesGetA401AndNoCallbacks) {
    ASSERT_NE(auth_server_port(), 0);
    const std::vector<std::string> from = {"127.0.0.5"};
    const int opens_before = opens_of(from);
    const size_t refused_before = refusals_of(from[0]).size();
    struct Case {
        std::string request;
        wss_refusal reason;
    };
    const Case cases[] = {
        {target_request("/"), wss_refusal::token_missing},
        {target_request("/?token=n0t"), wss_refusal::token_wrong},
        {target_request("/", "Sec-WebSocket-Protocol: tarvex, token.n0t\r\n"),
         wss_refusal::token_wrong},
    };
    for (const Case& c : cases) {
        unique_fd fd = connect_from("127.0.0.5");
        ASSERT_TRUE(fd);
        std::string head = answer(fd.get(), c.request);
        EXPECT_EQ(head, WSS_UNAUTHORIZED_REPLY);
        EXPECT_TRUE(wait_eof(fd.get()));
        EXPECT_EQ(head.find(kToken), std::string::npos);
    }
    std::vector<wss_refusal> got = refusals_of(from[0]);
    ASSERT_EQ(got.size(), refused_before + 3);
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(refused_before));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].reason) << i;
    EXPECT_EQ(opens_of(from), opens_before);
}

TEST(WebSocketAuthServer, AcceptedHandshakesNameOnlyARealProtocol) {
    ASSERT_NE(auth_server_port(), 0);
    struct Case {
        std::string request;
        std::string protocol_line;  // empty: none expected
    };
    const std::string t = kToken;
    const Case cases[] = {
        {target_request("/?token=" + t), ""},
        {target_request("/?token=" + t, "Sec-WebSocket-Protocol: chat, tarvex\r\n"),
         "Sec-WebSocket-Protocol: tarvex\r\n"},
        {target_request("/", "Sec-WebSocket-Protocol: token." + t + "\r\n"), ""},
        {target_request("/", "Sec-WebSocket-Protocol: tarvex, token." + t + "\r\n"),
         "Sec-WebSocket-Protocol: tarvex\r\n"},
    };
    for (const Case& c : cases) {
        unique_fd fd = connect_from("127.0.0.6");
        ASSERT_TRUE(fd);
        std::string head = answer(fd.get(), c.request);
        EXPECT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
        bool named = head.find("Sec-WebSocket-Protocol") != std::string::npos;
        EXPECT_EQ(named, !c.protocol_line.empty()) << head;
        if (!c.protocol_line.empty()) {
            EXPECT_NE(head.find(c.protocol_line), std::string::npos) << head;
        }
        EXPECT_EQ(head.find(kToken), std::string::npos) << "the token echoed";
    }
}

TEST(WebSocketAuthServer, AFailingAddressWaitsForItsRefusalsOnly) {
    using clock = std::chrono::steady_clock;
    ASSERT_NE(auth_server_port(), 0);
    const std::vector<std::string> from = {"127.0.0.7", "127.0.0.8"};
    const int opens_before = opens_of(from);
    const std::string wrong = target_request("/?token=guess");
    const std::string right = target_request(std::string("/?token=") + kToken);
    for (int i = 0; i < WSS_FAIL_LIMIT; ++i) {
        unique_fd fd = connect_from("127.0.0.7");
        ASSERT_TRUE(fd);
        ASSERT_EQ(answer(fd.get(), wrong), WSS_UNAUTHORIZED_REPLY) << i;
    }

    // The sixth refusal waits; a second one from the same address meanwhile
    // is closed at once without a verdict.
    auto start = clock::now();
    unique_fd delayed = connect_from("127.0.0.7");
    ASSERT_TRUE(delayed);
    ASSERT_TRUE(send_bytes(delayed.get(), wrong));
    unique_fd extra = connect_from("127.0.0.7");
    ASSERT_TRUE(extra);
    ASSERT_TRUE(send_bytes(extra.get(), wrong));
    std::string leftover;
    EXPECT_TRUE(wait_eof(extra.get(), kWait, &leftover));
    EXPECT_EQ(leftover, "");

    // Meanwhile the right token from the same address is not slowed, and
    // the waiting refusal holds none of the records: all eight open.
    std::vector<unique_fd> others;
    for (size_t i = 0; i < WSS_MAX_CLIENTS; ++i) {
        others.push_back(connect_from(i == 0 ? "127.0.0.7" : "127.0.0.8"));
        ASSERT_TRUE(others.back());
        EXPECT_EQ(status_line(answer(others.back().get(), right)),
                  "HTTP/1.1 101 Switching Protocols")
            << i;
    }
    EXPECT_LT(clock::now() - start, std::chrono::milliseconds(kDelayMs));
    EXPECT_TRUE(wait_until(
        [&] { return opens_of(from) - opens_before == static_cast<int>(WSS_MAX_CLIENTS); }, kWait));

    // Its delay over, the refusal goes out, full table or not. The server
    // counts whole milliseconds from when it read the request, a moment
    // after start: it may go out up to a millisecond before start + delay.
    EXPECT_EQ(read_response_head(delayed.get()), WSS_UNAUTHORIZED_REPLY);
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(kDelayMs - kClockStepMs));
    others.clear();
    ASSERT_TRUE(wait_until([] { return g_closes.load() == g_opens.load(); }, kWait));
}

namespace {

// Connections from `from` that the stop flag ends, each run by `body` in a
// loop on its own thread.
struct attackers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    attackers(int count, const std::function<void(std::atomic<bool>&)>& body) {
        for (int i = 0; i < count; ++i) threads.emplace_back([this, body] { body(stop); });
    }
    ~attackers() {
        stop = true;
        for (std::thread& t : threads) t.join();
    }
};

// How many of `tries` handshakes with the right token from `from` got their
// 101 within `within`, each connection closed before the next.
int owner_served(const char* from, int tries, std::chrono::milliseconds within) {
    int served = 0;
    for (int i = 0; i < tries; ++i) {
        unique_fd fd = connect_from(from);
        if (!fd || !send_bytes(fd.get(), target_request(std::string("/?token=") + kToken)))
            continue;
        if (status_line(read_response_head(fd.get(), within)) == "HTTP/1.1 101 Switching Protocols")
            ++served;
    }
    return served;
}

}  // namespace

// Ten connections that never send a byte, and reconnect as soon as they are
// dropped, must not keep the owner out; nor may a client guessing tokens
// from the owner's own address (one address behind NAT or a proxy).
TEST(WebSocketAuthServer, NeitherSilenceNorGuessingLocksTheOwnerOut) {
    ASSERT_NE(auth_server_port(), 0);
    struct Case {
        const char* name;
        const char* attacker_address;
        const char* owner_address;
        bool silent;  // else guessing
    };
    const Case cases[] = {
        {"silent connections", "127.0.0.11", "127.0.0.12", true},
        {"guessing from the owner's address", "127.0.0.13", "127.0.0.13", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attackers load(10, [&c](std::atomic<bool>& stop) {
            while (!stop) {
                unique_fd fd = connect_from(c.attacker_address);
                if (!fd) continue;
                if (!c.silent) send_bytes(fd.get(), target_request("/?token=guess"));
                // Until the server drops it (or the test ends).
                while (!stop && !wait_eof(fd.get(), std::chrono::milliseconds(100))) {
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them pile up
        // Served at all is what the fault took away; the deadline only
        // leaves room for a connection request the kernel dropped in the
        // flood, which is retried a second later.
        EXPECT_EQ(owner_served(c.owner_address, 20, std::chrono::milliseconds(3000)), 20);
    }
    ASSERT_TRUE(wait_until([] { return g_closes.load() == g_opens.load(); }, kWait));
}
