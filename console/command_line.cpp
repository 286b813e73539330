#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "console_log.h"

namespace {

void print_line(const char* text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void print_usage(const char* program) {
    printf("用法: %s [选项]\n", program);
    print_line("选项:");
    print_line("  -d           开启调试日志输出");
    print_line("  -h, --help   显示此帮助信息");
}

}  // namespace

command_line_result handle_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-d") == 0) {
            set_debug_enabled(true);
            print_line("调试日志已开启");
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            print_usage(argv[0]);
            return command_line_result::exit_ok;
        } else {
            printf("未知参数: %s\n", arg);
            print_line("使用 -h 或 --help 查看帮助信息");
            return command_line_result::exit_error;
        }
    }
    return command_line_result::run;
}
