// A raw-socket WebSocket client for the tests: builds frames byte by byte
// (including the broken ones a library client refuses to send) and reads
// the server's frames with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "test_support.h"
#include "unique_fd.h"

using namespace std::chrono_literals;

constexpr auto kWait = 5000ms;

// An upgrade request with the RFC 6455 sample key, extra header lines
// (each ending in "\r\n") inserted before the blank line.
std::string upgrade_request(const std::string& extra_headers = "");

bool send_bytes(int fd, const std::string& bytes);

// Reads until the response head ("\r\n\r\n") has arrived; returns it, or
// whatever came before EOF or the deadline.
std::string read_response_head(int fd, std::chrono::milliseconds timeout = kWait);

// Connects and completes the handshake; `after` is sent in the same write as
// the request. Empty fd when the server did not answer with 101.
unique_fd ws_open(uint16_t port, const std::string& after = "");

// A client frame. b0 carries FIN, reserved bits and opcode. The payload is
// masked unless masked is false; declared_length overrides the length field
// (the payload is still sent as given).
std::string client_frame(uint8_t b0, const std::string& payload, bool masked = true,
                         std::optional<uint64_t> declared_length = std::nullopt);
// The header of a masked frame alone (key 0, so payload bytes go unchanged).
std::string client_header(uint8_t b0, uint64_t length);

struct server_frame {
    uint8_t b0 = 0;
    std::string payload;
    size_t wire_size = 0;  // header and payload bytes
};
// One server frame, or nothing on EOF, error or deadline.
std::optional<server_frame> read_frame(int fd, std::chrono::milliseconds timeout = kWait);

// True when the server closed the connection (EOF or reset) before the
// deadline; data arriving meanwhile is discarded and reported in *extra.
bool wait_eof(int fd, std::chrono::milliseconds timeout = kWait, std::string* extra = nullptr);

// The two-byte close code payload.
std::string close_payload(unsigned code, const std::string& reason = "");
