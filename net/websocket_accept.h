// The WebSocket server's listener and accept loop: one thread that accepts
// connections and reads every upgrade request itself (so unfinished
// handshakes hold neither a record nor a thread), drops those too slow, and
// with an access token refuses handshakes without it and holds back the
// refusals of addresses that keep failing it (the checks themselves are
// websocket_auth.h's). Connections that pass go to the connection table
// (websocket_server.h). Nothing here prints: failures come back as wss_error
// for the caller to report.
#pragma once

#include "unique_fd.h"
#include "websocket_server.h"

// Resolves config.host, binds config.port (0: a free port, written back into
// config) and listens, without blocking. No socket on failure, with *error
// filled when given.
unique_fd wss_listen(wss_server& config, wss_error* error);

// Runs the accept loop over the listener on the calling thread with
// config's settings (its send time-out applies to this server's sockets
// alone). Returns only on a failure of the listener or of the loop, which it
// returns, the listener closed.
wss_error wss_serve(unique_fd listener, const wss_server& config);

// wss_listen, then the accept loop: on a new detached thread (thread_loop
// set: returns 0) or on this one (returns only on a failure). A failure
// returns -1 with *error filled when given; the caller decides what to do.
int wss_start(wss_server& config, wss_error* error);
