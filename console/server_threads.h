// The console server's two network servers: the HTTP server of the browser
// console's files on a thread of its own, and the WebSocket server, whose
// listener is set up on the calling thread and whose accept loop then runs on
// a thread of its own with the console's callbacks (client_events.h). Both
// threads run for the life of the process. Nothing here ends the process:
// failures are printed on standard error and returned to main.
#pragma once

#include <cstdint>

#include "modem_finder.h"
#include "server_config.h"

constexpr const char CONSOLE_WEB_INDEX[] = "index.html";
// The subprotocol the console speaks. A browser that sends its token as a
// "token.<value>" subprotocol entry offers this name too, because a browser
// fails a connection whose 101 reply names none of the entries it offered.
constexpr const char CONSOLE_WS_PROTOCOL[] = "tarvex";
// A client that takes no reply bytes for this long fails the send.
constexpr uint32_t WS_SEND_TIMEOUT_MS = 10000;
// glibc's most arenas for the console (musl, the router's C library, has one
// only): see main.
constexpr int CONSOLE_MALLOC_ARENAS = 1;
// The exit status main gives a failure of the servers.
constexpr int SERVER_THREAD_FAILURE_STATUS = 255;

// Starts the HTTP thread, then the WebSocket listener on settings' host and
// port ("Waiting for incoming connections..." on standard output once it
// listens, and a log line with the port it got, port 0 asking for a free
// one), then the thread of its accept loop; the threads keep their own copy
// of the settings, and commands ask finder (which must outlive them) for the
// modem's port. 0, or -1 once the failure is on standard error (a
// thread that cannot be created, a WebSocket listener that cannot be set
// up). The HTTP server's own failure is only printed: the console works
// without its page.
int start_server_threads(const server_config& settings, modem_finder& finder);

// Whether the WebSocket accept loop has failed and ended (its failure is on
// standard error by then); the console is of no use without it.
bool server_threads_failed();
