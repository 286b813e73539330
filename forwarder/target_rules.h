// Which messages a push target takes: patterns of senders and words of the
// text, each list empty or not. A sender pattern has * (any run) and ?
// (one character); a phone number is compared on its digits within its
// country, so "+8610086", "008610086" and "10086" are one sender; any other
// sender (a name like "Bank") is compared without regard to case. A keyword
// is a part of the text, Latin letters compared without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct target_rules {
    std::vector<std::string> senders;  // one must match, when any are given
    std::vector<std::string> exclude_senders;
    std::vector<std::string> keywords;  // one must be in the text, when any are given
    std::vector<std::string> exclude_keywords;
};

// true when the target takes a message of sender with text: no exclude
// matches (they win), and each non-empty include list has a match. A target
// without rules takes everything.
bool rules_take(const target_rules& rules, std::string_view sender, std::string_view text);

// The form a sender or sender pattern is compared in: a number in
// international form ("+", or "00", then the country code) loses its prefix
// and country code; other senders are lower-cased (Latin letters).
std::string sender_key(std::string_view sender);

// Whole-text match of pattern with * and ? (each ? one byte or one UTF-8
// character).
bool glob_match(std::string_view pattern, std::string_view text);
