// Log set-up: the subscriber behind the support/src/log.h facade.
//
// `init_logging` is called once per process, first thing, on the main thread. It installs
// the filter (from SPDLOG_LEVEL, else the config's defaults), human-readable lines on
// standard error, and, when a log directory is given, JSON lines in daily files written by
// a background thread; and, once per process, the panic hook and the terminate handler.
// It also quiets libraries that would print to standard error past the filter: GLib's and
// FFmpeg's messages become log events (targets "glib" and "ffmpeg") and SVT-AV1's banner is
// turned off through its own level variable SVT_LOG, unless the user set it.
// It never fails: each problem becomes a log event and logging goes on with what could be
// set up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tolvar_logging {

struct LogConfig {
  // None when the directory could not be resolved: no file output. An empty path is the
  // current directory.
  std::optional<std::filesystem::path> log_dir = std::nullopt;
  // The prefix of the log-file names.
  std::string app_name = "tolvar-recorder";
  std::size_t max_log_files = 7;
  // Used when SPDLOG_LEVEL is unset or not valid UTF-8.
  std::string default_directives = "info,libobs=warn";
  // True: no standard-error output at all (and NO_COLOR is not read).
  bool stderr_off = false;
};

// Why file logging did not start.
struct LoggingError {
  enum class Kind { Directory, File };
  Kind kind;
  std::string cause;  // the I/O error's or the file writer's text

  // "failed to create log directory: <cause>" or "failed to create log file: <cause>".
  std::string text() const;
};

class Collector;
class LineWriter;

// Keeps the file writer thread running. Dropping it takes the file output out of logging,
// writes out the lines queued so far and stops the writer, waiting at most one second.
// Events logged afterwards still reach standard error. Hold it until the process ends.
class LoggingGuard {
 public:
  LoggingGuard(std::shared_ptr<Collector> collector, std::shared_ptr<LineWriter> writer);
  ~LoggingGuard();
  LoggingGuard(LoggingGuard&&) noexcept = default;
  LoggingGuard& operator=(LoggingGuard&&) noexcept;

 private:
  void release();
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<LineWriter> writer_;
};

// For a process about to end without unwinding (std::_Exit): writes out the file lines queued
// so far, waiting at most one second, as the guard's release would. Any thread; lines logged
// afterwards reach standard error only.
void flush_logs_before_exit();

// The guard when file logging is active, else none.
[[nodiscard]] std::optional<LoggingGuard> init_logging(const LogConfig& config);

}  // namespace tolvar_logging
