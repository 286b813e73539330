// What the web panel's overlay reads: the data file, rewritten every cycle,
// and the trigger file that makes the overlay pop up with an alert or a
// new-message notice; plus the reset of the overlay's UCI "display" switch
// before each notice. Each file is written to a temporary file beside it and
// renamed over the old one, so the panel never reads half a file; texts are
// escaped by JSON's rules, so the file stays valid whatever they hold.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "json_escape.h"
#include "monitor_metrics.h"

constexpr const char* OVERLAY_DATA_PATH = "/www/luci-static/resources/toastpane-data.json";
constexpr const char* OVERLAY_TRIGGER_PATH = "/www/luci-static/resources/toastpane-trigger.json";
constexpr int UCI_TIMEOUT_MS = 5000;

// The data file's text at local time now.
std::string data_file_text(const monitor_metrics& m, time_t now);
// The alert notice: one message per alert that is set.
std::string alert_trigger_text(const monitor_metrics& m, time_t now);
// The new-message notice, with the storage's fill when its total is known.
std::string sms_trigger_text(const monitor_metrics& m, time_t now);

// Each writes its text to path; false, with nothing changed, when the file
// cannot be written.
bool write_data_file(const monitor_metrics& m, time_t now, const char* path = OVERLAY_DATA_PATH);
bool write_alert_trigger(const monitor_metrics& m, time_t now,
                         const char* path = OVERLAY_TRIGGER_PATH);
bool write_sms_trigger(const monitor_metrics& m, time_t now,
                       const char* path = OVERLAY_TRIGGER_PATH);

// Replaces path's content with text through a temporary file in the same
// directory and a rename, without flushing (the files are rewritten every
// second). When path is a symbolic link, its target is replaced and the link
// stays. A stop signal that arrives meanwhile takes effect once the rename
// is done, so no temporary file is left behind.
bool replace_file(const char* path, std::string_view text);

// How the files escape their texts (json_escape): the other control
// characters have always gone out with lower-case digits, as \u001f.
constexpr json_escape_rules OVERLAY_JSON_RULES{false, true, true};

// Sets "toastpane.trigger.display" to false and commits it, so the overlay
// shows the next notice; the commit runs only when the set succeeded.
// Failures are ignored: the notice is written either way.
void reset_overlay_display();
