// One connection's commands, carried out in the order they came on a worker
// thread of the connection's own, so that its receive thread stays free to
// read on while a command waits for its turn or runs: a status request
// behind them is answered at once. The queue belongs to the connection's
// session (console_session.h); the worker runs jobs with the function given
// at the start and ends once the queue is finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "small_thread.h"

// Commands one connection may have waiting, and their bytes: a client that
// sends faster than its commands run is held at the socket beyond these.
// One command of any size is always taken.
constexpr size_t COMMAND_QUEUE_MAX = 16;
constexpr size_t COMMAND_QUEUE_BYTES = size_t{256} * 1024;

// What one message asked for, read on the receive thread.
struct queued_command {
    bool json_form = false;
    std::optional<std::string> command;  // none: a JSON message without a readable command
    std::optional<std::string> msg_id;
    std::string key;  // the connection's key as this message left it: seals its reply
};

struct command_queue {
    std::function<void(queued_command&)> run;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<queued_command> jobs;  // guarded by lock
    size_t bytes = 0;                 // guarded by lock
    bool running = false;             // guarded by lock: a job taken, not yet done
    bool finishing = false;           // guarded by lock
    small_thread worker;
};

// Starts the worker. false when no thread could be made: the queue then
// runs each job on the pushing thread, in order all the same.
bool command_queue_start(command_queue& queue, std::function<void(queued_command&)> run);

// Adds a job; waits while the queue is full.
void command_queue_push(command_queue& queue, queued_command job);

// Nothing waiting and nothing running: a reply sent now cannot overtake one.
bool command_queue_idle(command_queue& queue);

// Runs what is still queued, then ends the worker. Called once, at the close.
void command_queue_finish(command_queue& queue);
