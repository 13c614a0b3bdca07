#include "recorder/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "log.h"
#include "platform/muxer_path.h"
#include "platform/process.h"
#include "platform/self.h"
#include "recorder/list_windows.h"
#include "recorder/record.h"
#include "recorder/serve.h"
#include "tolvar_logging/format.h"

namespace recorder {
namespace {

constexpr const char* kLogDirFallbackText = "<exe dir>/logs";

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<void, support::Error> create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        support::Error::os(ec.value()).context(fmt::format("failed to create {}", dir.string())));
  }
  return {};
}

void log_start_up(const LogDirResolution& resolution) {
  if (resolution.failure) {
    support::log_event(
        support::Level::Warn, kShellLogTarget,
        "log directory resolution failed; continuing with stderr only",
        {{"log_dir", kLogDirFallbackText}, {"error", resolution.failure->to_string()}});
  }
  // The elevation check is a process query: skip it when the event would be dropped.
  if (support::log_enabled(support::Level::Info, kShellLogTarget)) {
    support::log_event(
        support::Level::Info, kShellLogTarget, "tolvar-recorder starting",
        {{"pid", platform::current_process_id()}, {"elevated", platform::is_process_elevated()}});
  }
}

}  // namespace

LogDirResolution resolve_log_dir(const CliCommand& command) {
  return resolve_log_dir(command, env_value("TOLVAR_RECORDER_LOG_DIR"),
                         platform::current_exe_path());
}

LogDirResolution resolve_log_dir(
    const CliCommand& command, const std::optional<std::string>& env_log_dir,
    const std::expected<std::filesystem::path, support::Error>& exe_path) {
  if (const auto* serve = std::get_if<ServeArgs>(&command); serve && serve->log_dir) {
    return {*serve->log_dir, std::nullopt};
  }
  if (env_log_dir) return {std::filesystem::path(*env_log_dir), std::nullopt};
  auto dir = exe_dir(exe_path);
  if (!dir) return {std::nullopt, dir.error()};
  return {*dir / "logs", std::nullopt};
}

tolvar_logging::LogConfig log_config(const LogDirResolution& resolution) {
  tolvar_logging::LogConfig config;
  config.log_dir = resolution.log_dir;
  config.app_name = "tolvar-recorder";
  config.max_log_files = 7;
  config.default_directives = "info,libobs=warn";
  config.stderr_off = false;
  return config;
}

std::expected<std::filesystem::path, support::Error> exe_dir(
    const std::expected<std::filesystem::path, support::Error>& exe_path) {
  if (!exe_path)
    return std::unexpected(exe_path.error().context("failed to resolve current exe path"));
  // The root directory is its own parent_path(); it has no parent all the same.
  if (!exe_path->has_relative_path() || !exe_path->has_parent_path()) {
    return std::unexpected(support::Error::msg("current exe has no parent directory"));
  }
  return exe_path->parent_path();
}

std::expected<std::filesystem::path, support::Error> resolve_module_config_dir(
    const std::optional<std::filesystem::path>& given) {
  if (given) return resolve_module_config_dir(given, std::filesystem::path());
  return resolve_module_config_dir(given, platform::current_exe_path());
}

std::expected<std::filesystem::path, support::Error> resolve_module_config_dir(
    const std::optional<std::filesystem::path>& given,
    const std::expected<std::filesystem::path, support::Error>& exe_path) {
  std::filesystem::path dir;
  if (given) {
    dir = *given;
  } else {
    auto base = exe_dir(exe_path);
    if (!base) return std::unexpected(base.error());
    dir = *base / "obs-config";
  }
  if (auto created = create_dir_all(dir); !created) return std::unexpected(created.error());
  return dir;
}

namespace {

constexpr const char* kTokenReadFailed = "failed to read the session token from stdin";

// The token from the first line as read, with its line feed when it had one.
std::expected<std::string, support::Error> token_from_line(std::string line) {
  if (!tolvar_logging::is_valid_utf8(line)) {
    return std::unexpected(
        support::Error::msg("stream did not contain valid UTF-8").context(kTokenReadFailed));
  }
  if (line.empty()) {
    return std::unexpected(support::Error::msg(
        "stdin closed before a session token arrived; the supervisor must write the token as "
        "the first line of the recorder's stdin"));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty())
    return std::unexpected(support::Error::msg("the session token on stdin is empty"));
  return line;
}

}  // namespace

std::expected<std::string, support::Error> read_session_token(std::FILE* in) {
  std::string line;
  // One byte at a time: whatever follows the first line feed is not ours to take.
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in))
        return std::unexpected(support::Error::os(errno).context(kTokenReadFailed));
      break;
    }
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return token_from_line(std::move(line));
}

std::expected<std::optional<std::string>, support::Error> read_session_token(
    int fd, Interruptions& interruptions) {
  std::string line;
  // One byte at a time, each waited for with the stop signals: a supervisor that wrote part
  // of a line and no more must not keep the process deaf to them.
  for (;;) {
    if (!interruptions.wait_readable(fd)) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(support::Error::os(errno).context(kTokenReadFailed));
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return token_from_line(std::move(line));
}

std::chrono::milliseconds libobs_answer_bound(const std::optional<std::string>& env_value) {
  // Six digits at most (11 days); anything longer counts as no setting.
  const auto seconds =
      env_value && env_value->size() <= 6 ? parse_decimal<std::uint32_t>(*env_value) : std::nullopt;
  if (!seconds || *seconds == 0) return lumbra::kObsCallBound;
  return std::chrono::seconds(*seconds);
}

LibobsAnswerWatch libobs_answer_watch(Interruptions& interruptions) {
  const auto bound = libobs_answer_bound(env_value("TOLVAR_LIBOBS_ANSWER_BOUND_SECS"));
  return LibobsAnswerWatch{bound, [&interruptions, bound] {
                             interruptions.libobs_stopped_answering(
                                 support::Error::msg(libobs_stopped_answering_text(bound)));
                           }};
}

std::expected<std::optional<RecordCancelled>, support::Error> run_command(
    const CliCommand& command, Interruptions& interruptions) {
  if (const auto* record = std::get_if<RecordArgs>(&command)) {
    return run_record(*record, interruptions);
  }
  const auto* serve = std::get_if<ServeArgs>(&command);
  auto done = serve ? run_serve(*serve, interruptions) : run_list_windows();
  if (!done) return std::unexpected(done.error());
  return std::nullopt;
}

int run_main(int argc, char** argv) {
  const CliCommand command = parse_command_line(argc, argv);
  // Before the first thread starts (see platform/process.h); said once logging is up.
  auto realtime_given_up = platform::give_up_realtime_scheduling();
  // Before the first thread (the log writer) starts: see platform/stop_signals.h.
  // list-windows keeps the signals' default action.
  std::optional<platform::StopSignals> signals;
  std::optional<support::Error> signals_failure;
  if (!std::holds_alternative<ListWindows>(command)) {
    // Before the first X connection: a display lost while a request is sent, at start-up as
    // in a recording, is the display error, never a SIGPIPE.
    platform::ignore_broken_pipes();
    auto opened = platform::StopSignals::open();
    if (opened) {
      signals.emplace(std::move(*opened));
    } else {
      signals_failure = opened.error();
    }
  }
  std::expected<std::optional<RecordCancelled>, support::Error> result;
  {
    const LogDirResolution resolution = resolve_log_dir(command);
    // Held until every resource of the subcommand has been released, so the file log is
    // complete before the error report is written.
    const auto logging_guard = tolvar_logging::init_logging(log_config(resolution));
    auto interruptions = Interruptions::start(std::move(signals));
    // Watched from before libobs starts; the subcommand says so if it cannot be.
    if (interruptions && !std::holds_alternative<ListWindows>(command)) {
      (*interruptions)->watch_display(false);
    }
    log_start_up(resolution);
    if (signals_failure) {
      support::log_event(support::Level::Warn, kShellLogTarget,
                         "stop signals keep their default action",
                         {{"error", signals_failure->to_string()}});
    }
    if (!realtime_given_up) {
      support::log_event(support::Level::Warn, kShellLogTarget,
                         "could not give up real-time scheduling",
                         {{"error", realtime_given_up.error().to_string()}});
    }
    // The private folders that recorders killed while recording left, as a socket left by
    // one is taken over: gone before this one makes its own.
    if (!std::holds_alternative<ListWindows>(command)) platform::remove_stale_muxer_folders();
    if (interruptions) {
      result = run_command(command, **interruptions);
      // libobs's shut-down, which the subcommand's release of the recorder waits for, can
      // outlast its bound too (measured on 2 loaded CPUs: obs_shutdown inside Mesa's EGL
      // teardown for minutes). Its OBS thread is then still inside libobs: an ordinary exit
      // would run Mesa's exit handlers under it, which hung the process for good or crashed it.
      if ((*interruptions)->libobs_stopped()) {
        (*interruptions)
            ->end_after_libobs_stopped(result ? std::nullopt
                                              : std::optional(std::move(result.error())));
      }
    } else {
      result = std::unexpected(interruptions.error());
    }
  }
  if (result && *result) {
    // Neither done nor failed: ended at the user's request, the code a shell gives a command
    // that a signal ended (130 for Ctrl-C), so a script tells it from both.
    std::fputs("recording cancelled before it started\n", stderr);
    return 128 + (*result)->signal_number;
  }
  if (result) return 0;
  const std::string report = result.error().report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace recorder
