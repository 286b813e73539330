#include "reply_send.h"

#include <optional>

#include "clock.h"
#include "console_log.h"
#include "websocket_server.h"

namespace {

constexpr const char UNKNOWN_PEER[] = "未知";

}  // namespace

void send_console_reply(uint64_t client_id, const std::string& reply) {
    if (client_id == 0) {
        log_error("无效的客户端连接");
        return;
    }
    int state = wss_client_state(client_id);
    log_info("客户端状态: %d", state);
    if (state != WSS_STATE_OPEN) {
        log_error("客户端未连接，状态: %d", state);
        return;
    }

    log_info("准备发送JSON消息 (长度: %zu): %s", reply.size(), reply.c_str());

    state = wss_client_state(client_id);
    if (state != WSS_STATE_OPEN) {
        log_error("发送前检查：客户端状态不是OPEN，状态: %d", state);
        return;
    }
    sleep_us(REPLY_PAUSE_US);
    if (!wss_client_address(client_id) || !wss_client_port(client_id)) {
        log_error("无法获取客户端地址信息");
        return;
    }

    int result = -1;
    for (int attempt = 1; attempt <= REPLY_SEND_ATTEMPTS; ++attempt) {
        state = wss_client_state(client_id);
        if (state != WSS_STATE_OPEN) {
            log_error("客户端状态已改变，状态: %d", state);
            sleep_us(REPLY_PAUSE_US);
            result = -1;
            break;
        }
        size_t written = 0;
        result = safe_websocket_send(client_id, reply.c_str(), &written);
        log_info("safe_websocket_send返回: %d", result);
        if (result >= 0) {
            sleep_us(REPLY_PAUSE_US);
            log_info("✓ WebSocket消息发送成功，发送字节数: %d", result);
            return;
        }
        if (written > 0) {
            // The peer holds the start of a frame: anything sent after it
            // would be read as the rest of that frame. Only a send that wrote
            // nothing may be tried again.
            log_error("回复只发出了 %zu 字节，断开该客户端连接", written);
            wss_drop_client(client_id);
            break;
        }
        if (attempt == REPLY_SEND_ATTEMPTS) {
            sleep_us(REPLY_PAUSE_US);
        } else {
            sleep_ms(REPLY_RETRY_PAUSE_MS);
        }
    }
    log_error("发送WebSocket消息失败，错误码: %d", result);
    std::optional<std::string> address = wss_client_address(client_id);
    std::optional<std::string> port = wss_client_port(client_id);
    log_error("客户端地址: %s:%s", address ? address->c_str() : UNKNOWN_PEER,
              port ? port->c_str() : UNKNOWN_PEER);
    log_error("当前客户端状态: %d", wss_client_state(client_id));
}

int safe_websocket_send(uint64_t client_id, const char* text, size_t* written) {
    int result = wss_send_text(client_id, text, written);
    if (result >= 0) {
        log_info("安全发送成功，字节数: %d", result);
    } else {
        log_error("安全发送失败，错误码: %d", result);
    }
    return result;
}
