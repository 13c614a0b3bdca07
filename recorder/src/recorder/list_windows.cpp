#include "recorder/list_windows.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/probe.h"
#include "tolvar_transport/json/debug_text.h"

namespace recorder {
namespace {

using tolvar_transport::json::escape_unprintable;

constexpr std::size_t kTitleWidth = 40;
constexpr std::size_t kClassWidth = 32;
// Two fewer than the widths, so that a cut column still ends in fill spaces.
constexpr std::size_t kTitleMax = 38;
constexpr std::size_t kClassMax = 30;

bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) {
    if (!is_continuation_byte(byte)) ++count;
  }
  return count;
}

// `text` followed by spaces up to `width` characters (fmt pads by display width instead).
std::string pad_right(std::string text, std::size_t width) {
  std::size_t count = char_count(text);
  if (count < width) text.append(width - count, ' ');
  return text;
}

}  // namespace

std::string truncate_column(std::string_view text, std::size_t max_chars) {
  if (char_count(text) <= max_chars) return std::string(text);
  if (max_chars == 0) return {};
  std::size_t kept = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    if (!is_continuation_byte(text[end])) {
      if (kept == max_chars - 1) break;
      ++kept;
    }
    ++end;
  }
  return std::string(text.substr(0, end)) + "…";
}

std::string format_window_table(const std::vector<platform::WindowInfo>& windows) {
  std::string out = "\n";
  out += pad_right("title", kTitleWidth) + " " + pad_right("class", kClassWidth) + " exe\n";
  out += std::string(100, '-') + "\n";
  // A title may hold a line feed or an escape sequence: each row stays one line.
  for (const auto& window : windows) {
    out += pad_right(truncate_column(escape_unprintable(window.title), kTitleMax), kTitleWidth);
    out += " ";
    out +=
        pad_right(truncate_column(escape_unprintable(window.class_name), kClassMax), kClassWidth);
    out += " " + escape_unprintable(window.exe) + "\n";
  }
  out += fmt::format("\n{} visible top-level windows\n\n", windows.size());
  out +=
      "Pass an exe value from the rightmost column to\n"
      "`tolvar-recorder record --window-exe <EXE>` (matching is by exe\n"
      "basename; it is stabler than the title across game patches).\n";
  return out;
}

std::expected<void, support::Error> run_list_windows() {
  auto windows = platform::enumerate_windows();
  if (!windows) return std::unexpected(std::move(windows.error()));
  auto table = format_window_table(*windows);
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace recorder
