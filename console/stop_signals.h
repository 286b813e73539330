// The console server's signals: SIGINT and SIGTERM stop it, SIGSEGV ends it
// at once with status 1. A stop ends every wait at once: during start-up
// (a configuration or token file that blocks, anything before the servers
// serve) the process ends there with status 0; once they serve, the main
// thread's wait and every wait_for_stop_ms return at once. Only main ends the
// process.
#pragma once

constexpr int STOP_POLL_S = 1;  // the main thread looks at the servers this often

// Installs the handlers, in start-up mode: a stop signal ends the process.
void install_signal_handlers();
void on_stop_signal(int sig);
void on_fault_signal(int sig);
// Ends start-up mode: from now on a stop signal is waited for by main.
void mark_serving();
bool server_running();

// Waits up to ms for a stop signal; true when one has come (at once if it
// came already). Any thread may wait.
bool wait_for_stop_ms(long ms);

// Waits until a stop signal has come (at once if one came already), then
// logs that the server is stopping and answers true; or until failed, when
// given and asked every STOP_POLL_S, answers true, and then answers false.
bool wait_for_stop_signal(bool (*failed)() = nullptr);

// For main alone: ends the process with status, flushing standard output
// first. The server threads are still running then, so no exit handler or
// destructor of a process-wide record may run under them.
[[noreturn]] void end_process(int status);
