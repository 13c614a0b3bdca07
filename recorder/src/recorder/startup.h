// The program's entry and the start-up shared by every subcommand: command line, log
// directory and log set-up, the start-up events, the subcommand body, and the end (the
// logging guard released last, then the error report and the exit code).
//
// Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "recorder/cli.h"
#include "recorder/interruptions.h"
#include "recorder/record.h"
#include "recorder/recorder.h"
#include "support/error_chain.h"
#include "tolvar_logging/logging.h"

namespace recorder {

inline constexpr const char* kShellLogTarget = "tolvar_recorder";

struct LogDirResolution {
  // None after a failure: logging then goes to standard error only.
  std::optional<std::filesystem::path> log_dir;
  std::optional<support::Error> failure;
};

// `--log-dir` (serve only), else TOLVAR_RECORDER_LOG_DIR (set but empty is the empty
// path), else "<exe dir>/logs". Paths are used unchanged: never made absolute or checked.
LogDirResolution resolve_log_dir(const CliCommand& command);
// The same rule with the environment value and the executable's path given.
LogDirResolution resolve_log_dir(
    const CliCommand& command, const std::optional<std::string>& env_log_dir,
    const std::expected<std::filesystem::path, support::Error>& exe_path);

// The logging set-up for a resolution: prefix "tolvar-recorder", seven files, the default
// directives "info,libobs=warn".
tolvar_logging::LogConfig log_config(const LogDirResolution& resolution);

// The directory of the running executable; "failed to resolve current exe path" or
// "current exe has no parent directory" otherwise.
std::expected<std::filesystem::path, support::Error> exe_dir(
    const std::expected<std::filesystem::path, support::Error>& exe_path);

// The libobs module-configuration directory: `given` unchanged, else "<exe dir>/obs-config",
// created with its missing parents either way ("failed to create {}" over the cause).
std::expected<std::filesystem::path, support::Error> resolve_module_config_dir(
    const std::optional<std::filesystem::path>& given);
std::expected<std::filesystem::path, support::Error> resolve_module_config_dir(
    const std::optional<std::filesystem::path>& given,
    const std::expected<std::filesystem::path, support::Error>& exe_path);

// Reads the first line of `in` (the session token), without its line ending; carriage
// returns and line feeds at its end are removed, nothing else. Reads nothing past the
// first line feed. Never logs the token.
std::expected<std::string, support::Error> read_session_token(std::FILE* in);
// The same from the descriptor `fd` (standard input), reading each byte only once it has
// arrived; std::nullopt when a stop signal came first.
std::expected<std::optional<std::string>, support::Error> read_session_token(
    int fd, Interruptions& interruptions);

// How long a wait for libobs may take: TOLVAR_LIBOBS_ANSWER_BOUND_SECS when it is a whole
// number of seconds from 1 on (tests shorten the bound with it), else 60 s.
std::chrono::milliseconds libobs_answer_bound(const std::optional<std::string>& env_value);
// The bound from the environment, with a notice that tells `interruptions` libobs stopped
// answering.
LibobsAnswerWatch libobs_answer_watch(Interruptions& interruptions);

// Runs the subcommand's body once logging is up; `interruptions` ends serve and record early
// (record cancelled before its start: RecordCancelled).
std::expected<std::optional<RecordCancelled>, support::Error> run_command(
    const CliCommand& command, Interruptions& interruptions);

// The process entry: parses the command line (help, version and usage errors end the
// process there), sets up logging, runs the subcommand and returns the exit code (0; 1 after
// writing the error report to standard error once logging has been flushed; 128 + the
// signal's number after "recording cancelled before it started").
int run_main(int argc, char** argv);

}  // namespace recorder
