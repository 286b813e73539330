#include "client_events.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock.h"
#include "console_log.h"
#include "console_session.h"
#include "log_mask.h"
#include "message_protocol.h"
#include "reply_send.h"

namespace {

// Held for the whole handling of one text message, reply included: it keeps
// the serial port, the AT tool, the SMS sender and the nonce generator free
// of concurrent use. Always taken before any lock of the WebSocket server.
std::mutex g_message_lock;
// Taken inside the message lock, only around the counter.
std::mutex g_counter_lock;
uint32_t g_message_count = 0;  // guarded by g_counter_lock; shown as a signed count

// The peer of a connection for a log line; empty when it is already gone.
std::string peer_text(const std::optional<std::string>& part) {
    return part ? *part : std::string();
}

// Counts and logs the message, has the protocol answer it with the
// connection's session, and sends the reply while the client is still open.
void process_console_message(uint64_t client_id, const std::string& text, console_session& session,
                             console_service& service) {
    log_info("客户端状态检查通过，开始处理消息");
    int number;
    {
        std::lock_guard<std::mutex> counter(g_counter_lock);
        number = static_cast<int>(++g_message_count);
    }
    if (debug_enabled()) log_info("收到WebSocket消息 #%d: %s", number, mask_pub_key(text).c_str());

    const std::string reply = console_reply(text, session, service);
    int state = wss_client_state(client_id);
    if (state != WSS_STATE_OPEN) {
        log_error("连接已关闭，无法发送响应，状态: %d", state);
    } else {
        send_console_reply(client_id, reply);
    }
    fflush(stdout);
}

// Checks that the client is still open and has its session, then processes
// the message.
void handle_websocket_message(uint64_t client_id, const std::string& text) {
    log_info("handle_websocket_message开始执行");
    if (client_id == 0) {
        log_error("收到无效客户端的消息");
        return;
    }
    int state = wss_client_state(client_id);
    if (state != WSS_STATE_OPEN) {
        log_error("客户端连接已关闭，状态: %d，忽略消息", state);
        return;
    }
    auto* session = static_cast<console_session*>(wss_get_user(client_id));
    auto* service = static_cast<console_service*>(wss_get_context(client_id));
    if (session == nullptr || service == nullptr) {
        // A server set up without the console's callbacks or context.
        log_error("客户端没有会话，忽略消息");
        return;
    }
    process_console_message(client_id, text, *session, *service);
}

}  // namespace

void on_client_open(uint64_t client_id) {
    log_info("WebSocket客户端已连接: %s:%s", peer_text(wss_client_address(client_id)).c_str(),
             peer_text(wss_client_port(client_id)).c_str());
    // The record stays this connection's until on_close returns, and only
    // this connection's receive thread runs these callbacks.
    wss_set_user(client_id, std::make_unique<console_session>().release());
}

void on_client_close(uint64_t client_id) {
    log_info("WebSocket客户端已断开: %s:%s", peer_text(wss_client_address(client_id)).c_str(),
             peer_text(wss_client_port(client_id)).c_str());
    std::unique_ptr<console_session> session(
        static_cast<console_session*>(wss_get_user(client_id)));
    wss_set_user(client_id, nullptr);
}

void on_client_refused(uint64_t client_id, wss_refusal reason) {
    const char* why = "来源不被允许";
    if (reason == wss_refusal::token_missing) why = "缺少访问令牌";
    if (reason == wss_refusal::token_wrong) why = "访问令牌错误";
    log_error("WebSocket握手被拒绝 (%s): %s:%s", why,
              peer_text(wss_client_address(client_id)).c_str(),
              peer_text(wss_client_port(client_id)).c_str());
}

void on_client_message(uint64_t client_id, const char* data, size_t size, int type) {
    if (type != WSS_MESSAGE_TEXT) {
        log_info("收到非文本消息，类型: %d，忽略", type);
        return;
    }
    std::unique_lock<std::mutex> lock(g_message_lock);
    {
        // Like every text after it, the message ends at its first NUL byte.
        std::string text = data != nullptr ? std::string(data, strnlen(data, size)) : std::string();
        if (debug_enabled()) log_info("收到WebSocket文本消息: %s", mask_pub_key(text).c_str());
        handle_websocket_message(client_id, text);
    }
    // Fixed pauses: under the lock they give the modem a moment between two
    // commands; after it, this connection waits before reading its next
    // message, so that another client's waiting message takes the lock first.
    sleep_ms(MESSAGE_PAUSE_LOCKED_1_MS);
    sleep_ms(MESSAGE_PAUSE_LOCKED_2_MS);
    lock.unlock();
    sleep_ms(MESSAGE_PAUSE_UNLOCKED_MS);
    fflush(stdout);
    fflush(stderr);
    sleep_ms(MESSAGE_PAUSE_UNLOCKED_MS);
}
