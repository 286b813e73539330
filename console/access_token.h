// The WebSocket access token from the configuration's "AUTH" section: the
// "TOKEN" member itself, or the first line of the file "TOKEN_FILE" names.
// An "AUTH" that yields no usable token stops the start: whoever wrote it
// meant the console to be closed. The token is never logged.
#pragma once

#include <optional>
#include <string>

#include "config_file.h"

// The token; empty when there is no "AUTH"; nothing (after an error line on
// standard error) when "AUTH" is there but unusable: not an object, members
// that are not strings, no token given, a token file that cannot be read or
// whose first line is empty, or a token over CONFIG_TOKEN_MAX bytes.
std::optional<std::string> load_token(const config_file& file);
