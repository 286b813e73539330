// One HTTP POST of a JSON body, made by running wget without a shell: the
// body and the URL reach it as single arguments whatever bytes they hold.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t HTTP_ANSWER_MAX = 2047;  // bytes of the service's answer kept
constexpr int HTTP_WGET_TIMEOUT_S = 10;   // wget's own limit, for each phase of a transfer
// The whole run: a server that trickles bytes would otherwise hold the
// forwarder for ever, since wget's limit restarts with every byte.
constexpr int HTTP_POST_DEADLINE_MS = 60000;
constexpr const char* HTTP_CLIENT = "wget";

// 0 when wget ran to its end with exit status 0, -1 otherwise (not started,
// failed, or stopped at the deadline). answer, when given, receives the first
// 2047 bytes wget printed; the rest is read and dropped, so that a long
// answer cannot fail a delivered post.
int http_post_json(const std::string& url, const std::string& body, std::string* answer,
                   int deadline_ms = HTTP_POST_DEADLINE_MS);
