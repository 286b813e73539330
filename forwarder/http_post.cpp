#include "http_post.h"

#include <sys/wait.h>

#include <optional>
#include <vector>

#include "process.h"

int http_send(const http_request& request, std::string* answer, int deadline_ms) {
    if (answer != nullptr) answer->clear();
    std::vector<std::string> argv = {HTTP_CLIENT};
    if (!request.get) {
        argv.push_back("--post-data=" + request.body);
        argv.push_back("--header=Content-Type: " + request.content_type);
    }
    for (const std::string& h : request.headers) argv.push_back("--header=" + h);
    // "--" ends the options: nothing in the URL can be read as one.
    for (std::string a :
         {"--timeout=" + std::to_string(HTTP_WGET_TIMEOUT_S), std::string("--tries=1"),
          std::string("-q"), std::string("-O-"), std::string("--"), request.url}) {
        argv.push_back(std::move(a));
    }
    std::optional<child_output> run =
        child_run(argv, child_stderr::discard, HTTP_ANSWER_MAX, deadline_ms);
    if (!run) return -1;
    if (answer != nullptr) *answer = std::move(run->output);
    if (run->timed_out || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return -1;
    return 0;
}

int http_post_json(const std::string& url, const std::string& body, std::string* answer,
                   int deadline_ms) {
    http_request request;
    request.url = url;
    request.body = body;
    return http_send(request, answer, deadline_ms);
}
