#include "command_queue.h"

#include <utility>

namespace {

size_t job_bytes(const queued_command& job) {
    return (job.command ? job.command->size() : 0) + (job.msg_id ? job.msg_id->size() : 0) +
           job.key.size();
}

void work(command_queue* queue) {
    std::unique_lock<std::mutex> lock(queue->lock);
    for (;;) {
        queue->changed.wait(lock, [queue] { return !queue->jobs.empty() || queue->finishing; });
        if (queue->jobs.empty()) return;  // finishing, and everything ran
        queued_command job = std::move(queue->jobs.front());
        queue->jobs.pop_front();
        queue->bytes -= job_bytes(job);
        queue->running = true;
        queue->changed.notify_all();  // room for a waiting push
        lock.unlock();
        queue->run(job);
        lock.lock();
        queue->running = false;
    }
}

}  // namespace

bool command_queue_start(command_queue& queue, std::function<void(queued_command&)> run) {
    queue.run = std::move(run);
    return queue.worker.start(work, &queue) == 0;
}

void command_queue_push(command_queue& queue, queued_command job) {
    if (!queue.worker.joinable()) {
        queue.run(job);
        return;
    }
    const size_t bytes = job_bytes(job);
    std::unique_lock<std::mutex> lock(queue.lock);
    queue.changed.wait(lock, [&] {
        return queue.jobs.empty() || (queue.jobs.size() < COMMAND_QUEUE_MAX &&
                                      queue.bytes + bytes <= COMMAND_QUEUE_BYTES);
    });
    queue.jobs.push_back(std::move(job));
    queue.bytes += bytes;
    queue.changed.notify_all();
}

bool command_queue_idle(command_queue& queue) {
    std::lock_guard<std::mutex> lock(queue.lock);
    return queue.jobs.empty() && !queue.running;
}

void command_queue_finish(command_queue& queue) {
    if (!queue.worker.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(queue.lock);
        queue.finishing = true;
    }
    queue.changed.notify_all();
    queue.worker.join();
}
