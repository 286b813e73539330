// The monitor's reachability probe without a process per ping: ICMP echo
// requests from a raw socket of its own, one address at a time, each waiting
// a bounded time for its reply. A raw socket needs the privilege the monitor
// has on the router (root); a process without it gets no socket, and its
// caller runs the ping program instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unique_fd.h"

// Bytes of an echo request after its 8-byte header, as ping sends by default.
constexpr size_t ICMP_ECHO_PAYLOAD = 56;

// A raw ICMP socket for a round of echo requests; none when this process may
// not open one.
unique_fd icmp_echo_socket();

// Sends one echo request to a numeric IPv4 address on fd (an
// icmp_echo_socket()) and waits up to wait_ms for its reply: true when it
// came. A reply counts only from that address with this process's
// identifier and that sequence number, so no other ping's reply is taken
// for it. False at once when the request cannot be sent (no route).
bool icmp_echo(int fd, const char* address, uint16_t sequence, int wait_ms);
