// The list-windows utility: the capturable top-level windows as a plain-text table on
// standard output, so that a user can pick the exe to pass to `record --window-exe`.
// Uses the window enumeration alone (no controller, no libobs). Main thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/error_chain.h"

namespace recorder {

// `text` cut to at most `max_chars` Unicode scalar values: a longer text keeps its first
// max_chars - 1 characters and ends with "…". `text` is UTF-8.
std::string truncate_column(std::string_view text, std::size_t max_chars);

// The whole output: blank line, header, rule, one row per window, blank line, count line,
// blank line and the three hint lines, each ended by a line feed.
std::string format_window_table(const std::vector<platform::WindowInfo>& windows);

// Enumerates the windows and writes the table to standard output.
std::expected<void, support::Error> run_list_windows();

}  // namespace recorder
