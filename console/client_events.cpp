#include "client_events.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock.h"
#include "command_queue.h"
#include "command_turn.h"
#include "console_log.h"
#include "console_session.h"
#include "log_mask.h"
#include "message_protocol.h"
#include "reply_send.h"

namespace {

// Counts the messages of every connection, for the log.
std::mutex g_counter_lock;
uint32_t g_message_count = 0;  // guarded by g_counter_lock; shown as a signed count

// The peer of a connection for a log line; empty when it is already gone.
std::string peer_text(const std::optional<std::string>& part) {
    return part ? *part : std::string();
}

void send_if_open(uint64_t client_id, const std::string& reply) {
    int state = wss_client_state(client_id);
    if (state != WSS_STATE_OPEN) {
        log_error("连接已关闭，无法发送响应，状态: %d", state);
        return;
    }
    send_console_reply(client_id, reply);
}

// A job of the connection's queue, on its worker: a command that uses the
// modem or the shell waits for its turn and keeps it until its reply is
// sent; an answer known without them (a malformed command, SERVER_INFO in
// its place in the queue) takes no turn.
void run_queued(uint64_t client_id, queued_command& job, console_service& service) {
    if (wss_client_state(client_id) == WSS_STATE_CLOSED) {
        // Dropped after a failed send: nobody would read the reply.
        log_error("连接已断开，不再执行排队的命令");
        return;
    }
    if (job.json_form && !job.command) {
        // Bare text, without the identifier even when there was one.
        send_if_open(client_id,
                     build_console_reply(std::nullopt, std::string(UNPARSABLE_COMMAND_TEXT), false,
                                         job.key));
        return;
    }
    const server_config& cfg = service.settings;
    const std::optional<turn_kind> turn =
        route_turn(route_console_command(*job.command, cfg.allow_shell, cfg.shell_timeout_s));
    if (!turn) {
        const std::optional<std::string> answer = carry_out(*job.command, service, client_id);
        send_if_open(client_id, build_console_reply(job.msg_id, answer, !job.json_form, job.key));
        fflush(stdout);
        return;
    }
    {
        command_turn held(client_id, *turn);
        const std::optional<std::string> answer = carry_out(*job.command, service, client_id);
        send_if_open(client_id, build_console_reply(job.msg_id, answer, !job.json_form, job.key));
        fflush(stdout);
        // Fixed pauses: within the turn they give the modem a moment between
        // two commands; after it, this connection waits before taking its
        // next command, so that another client's waiting command goes first.
        sleep_ms(MESSAGE_PAUSE_LOCKED_1_MS);
        sleep_ms(MESSAGE_PAUSE_LOCKED_2_MS);
    }
    sleep_ms(MESSAGE_PAUSE_UNLOCKED_MS);
    fflush(stdout);
    fflush(stderr);
    sleep_ms(MESSAGE_PAUSE_UNLOCKED_MS);
}

// Counts and logs the message and reads it with the connection's session.
// SERVER_INFO is answered here at once, unless its reply could overtake
// one the client matches by order (no msg_id, with commands of the
// connection still queued); everything else joins the connection's queue.
void process_console_message(uint64_t client_id, const std::string& text, console_session& session,
                             console_service& service) {
    log_info("客户端状态检查通过，开始处理消息");
    int number;
    {
        std::lock_guard<std::mutex> counter(g_counter_lock);
        number = static_cast<int>(++g_message_count);
    }
    if (debug_enabled()) log_info("收到WebSocket消息 #%d: %s", number, mask_pub_key(text).c_str());

    console_request request = read_console_message(text, session);
    queued_command job;
    job.json_form = request.json_form;
    job.command = std::move(request.command);
    job.msg_id = std::move(request.msg_id);
    job.key = session.pub_key;
    const bool status =
        job.command && route_console_command(*job.command, false).kind == route_kind::status;
    if (status && (job.msg_id || command_queue_idle(session.queue))) {
        const std::optional<std::string> answer = carry_out(*job.command, service, client_id);
        send_if_open(client_id, build_console_reply(job.msg_id, answer, !job.json_form, job.key));
        fflush(stdout);
        return;
    }
    command_queue_push(session.queue, std::move(job));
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
    auto session = std::make_unique<console_session>();
    session->client_id = client_id;
    auto* service = static_cast<console_service*>(wss_get_context(client_id));
    if (service != nullptr &&
        !command_queue_start(session->queue, [client_id, service](queued_command& job) {
            run_queued(client_id, job, *service);
        })) {
        log_error("无法创建命令线程，该连接的命令在接收线程上执行");
    }
    wss_set_user(client_id, session.release());
}

void on_client_close(uint64_t client_id) {
    log_info("WebSocket客户端已断开: %s:%s", peer_text(wss_client_address(client_id)).c_str(),
             peer_text(wss_client_port(client_id)).c_str());
    std::unique_ptr<console_session> session(
        static_cast<console_session*>(wss_get_user(client_id)));
    // What the client sent before it went still runs, as it would have had
    // the receive thread run it; the record stays until this returns.
    if (session) command_queue_finish(session->queue);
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
    // Like every text after it, the message ends at its first NUL byte.
    std::string text = data != nullptr ? std::string(data, strnlen(data, size)) : std::string();
    if (debug_enabled()) log_info("收到WebSocket文本消息: %s", mask_pub_key(text).c_str());
    handle_websocket_message(client_id, text);
}
