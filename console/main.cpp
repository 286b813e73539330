#include "console_log.h"
#include "server_config.h"
#include "server_threads.h"
#include "startup.h"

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
    log_server_settings();
    warn_if_unprotected();
    if (start_server_threads(config()) != 0) end_process(SERVER_THREAD_FAILURE_STATUS);
    if (!wait_for_stop_signal(server_threads_failed)) end_process(SERVER_THREAD_FAILURE_STATUS);
    log_info("服务器已停止");
    end_process(0);
}
