#include "http_post.h"

#include <sys/wait.h>

#include <optional>
#include <vector>

#include "process.h"

int http_post_json(const std::string& url, const std::string& body, std::string* answer,
                   int deadline_ms) {
    if (answer != nullptr) answer->clear();
    // "--" ends the options: nothing in the URL can be read as one.
    const std::vector<std::string> argv = {
        HTTP_CLIENT,
        "--post-data=" + body,
        "--header=Content-Type: application/json",
        "--timeout=" + std::to_string(HTTP_WGET_TIMEOUT_S),
        "--tries=1",
        "-q",
        "-O-",
        "--",
        url,
    };
    std::optional<child_output> run =
        child_run(argv, child_stderr::discard, HTTP_ANSWER_MAX, deadline_ms);
    if (!run) return -1;
    if (answer != nullptr) *answer = std::move(run->output);
    if (run->timed_out || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return -1;
    return 0;
}
