// The command line: three subcommands and their options, parsed into a CliCommand.
//
// Parsing is the first thing the program does and runs before logging exists. Help and
// version requests and usage errors end the process right there (codes 0, 0 and 2);
// `parse_cli` returns that ending as a value so that tests can look at it.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace recorder {

inline constexpr const char* kProgramName = "tolvar-recorder";
inline constexpr const char* kProgramVersion = "0.2.1";

struct ServeArgs {
  std::string pipe_name;
  std::optional<std::uint32_t> parent_pid;
  std::uint64_t idle_timeout_secs = 30;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> module_config_dir;

  bool operator==(const ServeArgs&) const = default;
};

struct RecordArgs {
  std::filesystem::path path = "monitor-capture.mp4";
  std::string window_exe;
  std::uint64_t seconds = 10;
  std::optional<std::string> stream;
  std::optional<std::string> key;
  std::optional<std::string> whip;
  std::optional<std::string> whip_token;

  bool operator==(const RecordArgs&) const = default;
};

struct ListWindows {
  bool operator==(const ListWindows&) const = default;
};

using CliCommand = std::variant<ServeArgs, RecordArgs, ListWindows>;

// How the process ends instead of running a subcommand: help or version text on standard
// output with code 0, or a usage error (or the root help after no arguments at all) on
// standard error with code 2.
struct CliExit {
  int code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// A whole unsigned decimal number within T: digits only (no sign, no base prefix, no
// spaces), at least one. Used for numeric options and environment settings alike.
template <class T>
std::optional<T> parse_decimal(const std::string& text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `args` is the whole argument list, the program's name first (as main receives it).
// Arguments are taken as bytes; text values must be valid UTF-8, paths may be any bytes.
std::variant<CliCommand, CliExit> parse_cli(const std::vector<std::string>& args);

// parse_cli on the process's arguments; writes the CliExit's texts and ends the process
// with its code when there is no command.
CliCommand parse_command_line(int argc, char** argv);

}  // namespace recorder
