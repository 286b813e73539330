// The forwarder's reads of the modem and what it says about them: each call
// goes to the modem library, which prints nothing, and this module prints the
// forwarder's own lines at the moment the step is known, byte for byte as
// the forwarder has always printed them (Chinese lines on standard output),
// the lock's and port's lines on standard error, and after a listing the
// time stamp line of each message, from the fields the decoder read.
#pragma once

#include <optional>
#include <string>

#include "at_client.h"
#include "sms_list.h"

// at_client_open, saying "打开串口失败: <port>" when the port would not open.
int forwarder_open_client(at_client& client, const std::string& port, int mode);

// at_command, with the port's error lines (direct mode) on standard error.
std::optional<std::string> forwarder_command(at_client& client, const char* command,
                                             bool long_wait);

// modem_storage_count, saying which step failed.
int forwarder_storage_count(const std::string& port, int mode, int& count, int* capacity = nullptr);

// sms_list_read, saying which step failed, or printing the time stamp line
// of each message of a listing read.
int forwarder_list_read(sms_list& list, const std::string& port, int mode);

// at_port_answers, with its error lines on standard error: the probe of
// the port search.
bool forwarder_probe(const char* path);
