#include <cstdlib>  // defines __GLIBC__ where it is the C library
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "command_line.h"
#include "config_load.h"
#include "console_log.h"
#include "modem_finder.h"
#include "server_config.h"
#include "server_threads.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
    switch (handle_command_line(argc, argv)) {
        case command_line_result::exit_ok:
            return 0;
        case command_line_result::exit_error:
            return 1;
        case command_line_result::run:
            break;
    }
    install_signal_handlers();
    if (!load_config()) {
        log_error("无法加载配置文件");
        return 1;
    }
#ifdef __GLIBC__
    // glibc gives a thread that allocates while another does an arena of its
    // own, and keeps the arena's pages when the thread ends. With a thread per
    // connection the resident size then grows with how many connections once
    // overlapped (about 2 MiB after a busy minute), though nothing leaks. The
    // console allocates little: one arena keeps it small and steady.
    mallopt(M_ARENA_MAX, CONSOLE_MALLOC_ARENAS);
#endif
    log_server_settings();
    warn_if_unprotected();
    // The modem's port is looked for while the servers serve; a stop signal
    // ends the search's waits. Kept for ever: commands ask it for the port.
    finder_sources where;
    where.sleep = [](int seconds) { wait_for_stop_ms(seconds * 1000L); };
    where.wanted = server_running;
    auto* finder = new modem_finder(config().serial_search, config().serial_port, where);
    if (start_server_threads(config(), *finder) != 0) end_process(SERVER_THREAD_FAILURE_STATUS);
    mark_serving();
    if (finder->start() != 0) end_process(SERVER_THREAD_FAILURE_STATUS);
    if (!wait_for_stop_signal(server_threads_failed)) end_process(SERVER_THREAD_FAILURE_STATUS);
    log_info("服务器已停止");
    end_process(0);
}
