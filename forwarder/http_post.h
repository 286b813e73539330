// One HTTP POST of a JSON body, made by running wget without a shell: the
// body and the URL reach it as single arguments whatever bytes they hold.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t HTTP_ANSWER_MAX = 2047;  // bytes of the service's answer kept
constexpr int HTTP_WGET_TIMEOUT_S = 10;   // wget's own limit, for each phase of a transfer
// The whole run: a server that trickles bytes would otherwise hold the
// forwarder for ever, since wget's limit restarts with every byte.
constexpr int HTTP_POST_DEADLINE_MS = 60000;
constexpr const char* HTTP_CLIENT = "wget";

// One request: a POST of body, or a GET (body unused); each header one
// "Name: value" line, checked by the caller.
struct http_request {
    std::string url;
    bool get = false;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::string> headers;
};

// As http_post_json, for any request: 0 when the server answered 2xx.
int http_send(const http_request& request, std::string* answer,
              int deadline_ms = HTTP_POST_DEADLINE_MS);

// 0 when wget ran to its end with exit status 0, -1 otherwise (not started,
// failed, or stopped at the deadline). answer, when given, receives the first
// 2047 bytes wget printed; the rest is read and dropped, so that a long
// answer cannot fail a delivered post.
int http_post_json(const std::string& url, const std::string& body, std::string* answer,
                   int deadline_ms = HTTP_POST_DEADLINE_MS);
