// The two renderings of a log event: the human-readable standard-error line and the JSON
// line of the log files. Pure functions; any thread may call them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log.h"

namespace tolvar_logging {

using LogClock = std::chrono::system_clock;

// UTC with microseconds: "2026-03-14T08:15:02.123456Z".
std::string format_timestamp(LogClock::time_point time);

// "2026-03-14T08:15:02.123456Z  INFO tolvar_recorder: tolvar-recorder starting pid=7
// elevated=false" and a line feed; with `colour`, ANSI escapes dim the timestamp and
// target and colour the level.
std::string format_stderr_line(const support::LogEvent& event, LogClock::time_point time,
                               bool colour);

// One JSON object and a line feed: "timestamp", "level", "fields" ("message" first, then
// the event's fields: integers and booleans as JSON values, everything else as text),
// "target", in that order. Invalid UTF-8 in any text becomes U+FFFD.
std::string format_json_line(const support::LogEvent& event, LogClock::time_point time);

// Colour stays on unless NO_COLOR is present, valid UTF-8 and not empty; `no_color` is
// the variable's value as `utf8_env` reads it.
bool colour_enabled(std::optional<std::string_view> no_color);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

bool is_valid_utf8(std::string_view text);

}  // namespace tolvar_logging
