#include "tolvar_logging/logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "log.h"
#include "support/error_chain.h"
#include "support/panic.h"
#include "tolvar_logging/daily_file.h"
#include "tolvar_logging/directives.h"
#include "tolvar_logging/ffmpeg_bridge.h"
#include "tolvar_logging/format.h"
#include "tolvar_logging/glib_bridge.h"
#include "tolvar_logging/line_writer.h"

namespace tolvar_logging {

namespace {

constexpr std::string_view kTarget = "tolvar_logging";
constexpr const char* kFilterVariable = "SPDLOG_LEVEL";
// Lines waiting for the writer thread; more are dropped rather than blocking the logger.
constexpr std::size_t kFileQueueLines = 128'000;

void write_stderr(std::string_view text) {
  // One write per line, so lines of different threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// The process-wide subscriber: any thread may log through it.
class Collector : public support::LogSubscriber {
 public:
  Collector(DirectiveFilter filter, bool to_stderr, bool colour, std::shared_ptr<LineWriter> file)
      : filter_(std::move(filter)),
        to_stderr_(to_stderr),
        colour_(colour),
        file_(std::move(file)) {}

  bool enabled(support::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void event(const support::LogEvent& event) override {
    const auto now = LogClock::now();
    if (to_stderr_) {
      write_stderr(format_stderr_line(event, now, colour_));
    }
    if (auto file = file_.load()) {
      file->push(format_json_line(event, now), now);
    }
  }

  void detach_file() { file_.store(nullptr); }

 private:
  const DirectiveFilter filter_;
  const bool to_stderr_;
  const bool colour_;
  std::atomic<std::shared_ptr<LineWriter>> file_;
};

namespace {

// The writer of the installed collector, for the terminate handler: an abort would
// otherwise lose every queued line, the ones about the failure first of all.
std::atomic<std::shared_ptr<LineWriter>> active_writer;

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  const auto error = std::current_exception();
  support::report_panic(
      error ? support::panic_message(error) : "terminate called without an active exception",
      "<unknown>", 0);
  if (auto writer = active_writer.load()) {
    writer->finish(LineWriter::kFinishLimit);
  }
  if (previous_terminate) {
    previous_terminate();
  }
  std::abort();
}

void install_panic_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    auto previous = support::set_panic_hook(nullptr);
    support::set_panic_hook([previous](const support::PanicInfo& info) {
      support::log_event(support::Level::Error, kTarget, "thread panicked",
                         {{"panic_message", info.message},
                          {"panic_file", info.file},
                          {"panic_line", info.line},
                          {"thread_name", support::current_thread_name()}});
      previous(info);
    });
    previous_terminate = std::set_terminate(on_terminate);
  });
}

// Libraries that write to standard error themselves, past the filter and the log file.
// SVT-AV1 (the software AV1 encoder) prints a twenty-line banner at INFO for every encoder
// it opens and has no log callback; its own level variable (1: errors only) quiets it unless
// the user chose a level. Errors only, not warnings too: run as root, each of its threads
// (some 360 an encoder) warns that it could not take the real-time priority the recorder
// gives up on purpose. GLib's and FFmpeg's messages are taken into the log.
// Runs before any other thread exists: setenv must not race with getenv.
void quiet_library_consoles() {
  setenv("SVT_LOG", "1", /*overwrite=*/0);
  install_glib_log_bridge();
  install_ffmpeg_log_bridge();
}

struct FileSetup {
  std::shared_ptr<LineWriter> writer;
  std::optional<LoggingError> error;
};

FileSetup start_file_output(const LogConfig& config, const std::filesystem::path& dir) {
  std::error_code error;
  // An empty path means the current directory, which exists.
  if (!dir.empty() && !std::filesystem::create_directories(dir, error) && error) {
    return {nullptr,
            LoggingError{LoggingError::Kind::Directory, support::os_error_text(error.value())}};
  }
  auto file = DailyLogFile::open(dir, config.app_name, config.max_log_files, LogClock::now());
  if (!file) {
    return {nullptr, LoggingError{LoggingError::Kind::File, std::move(file.error())}};
  }
  return {std::make_shared<LineWriter>(std::move(*file), kFileQueueLines), std::nullopt};
}

}  // namespace

std::string LoggingError::text() const {
  return (kind == Kind::Directory ? "failed to create log directory: "
                                  : "failed to create log file: ") +
         cause;
}

LoggingGuard::LoggingGuard(std::shared_ptr<Collector> collector, std::shared_ptr<LineWriter> writer)
    : collector_(std::move(collector)), writer_(std::move(writer)) {}

LoggingGuard::~LoggingGuard() {
  release();
}

LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  if (this != &other) {
    release();
    collector_ = std::move(other.collector_);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void LoggingGuard::release() {
  if (!writer_) {
    return;
  }
  collector_->detach_file();
  auto expected = writer_;
  active_writer.compare_exchange_strong(expected, nullptr);
  writer_->finish(LineWriter::kFinishLimit);
  writer_.reset();
  collector_.reset();
}

void flush_logs_before_exit() {
  if (auto writer = active_writer.load()) writer->finish(LineWriter::kFinishLimit);
}

std::optional<LoggingGuard> init_logging(const LogConfig& config) {
  quiet_library_consoles();
  const auto variable = utf8_env(kFilterVariable);
  auto choice = choose_filter(variable, config.default_directives);
  for (const auto& note : choice.skipped) {
    write_stderr(note + "\n");
  }
  const bool colour = !config.stderr_off && colour_enabled(utf8_env("NO_COLOR"));

  FileSetup file;
  if (config.log_dir) {
    file = start_file_output(config, *config.log_dir);
  }
  auto collector = std::make_shared<Collector>(std::move(choice.filter), !config.stderr_off, colour,
                                               file.writer);
  const bool installed = support::install_log_subscriber(collector);
  if (installed) {
    active_writer.store(file.writer);
  }

  const std::string log_dir = config.log_dir ? config.log_dir->string() : std::string();
  if (installed && file.writer) {
    support::log_event(support::Level::Debug, kTarget, "file logging enabled",
                       {{"log_dir", log_dir}});
  }
  if (file.error) {
    support::log_event(support::Level::Warn, kTarget,
                       "file logging disabled; continuing with stderr only",
                       {{"log_dir", log_dir}, {"error", file.error->text()}});
  }
  if (choice.invalid) {
    support::log_event(support::Level::Warn, kTarget,
                       "SPDLOG_LEVEL holds invalid filter directives; using the valid ones "
                       "and ignoring the rest",
                       {{"spdlog_level", choice.invalid->value}, {"error", choice.invalid->error}});
  }
  if (!installed) {
    support::log_event(support::Level::Warn, kTarget,
                       "a log subscriber was already installed; it stays in charge",
                       {{"error", "a process-wide log subscriber has already been set"}});
  }

  install_panic_hook();
  if (!file.writer) {
    return std::nullopt;
  }
  return LoggingGuard(std::move(collector), std::move(file.writer));
}

}  // namespace tolvar_logging
