// The log bridge: libobs's log lines (and the OBS layer's own lines about libobs's
// start-up and shut-down) go to one process-wide `LogSink`.
//
// The slot holding the sink is filled with a ConsoleLogger on first use; libobs start-up
// replaces it with the configured sink, and nothing empties it. The slot's mutex is held
// for each sink call, so a sink is never entered by two threads at once; it is not
// re-entrant, so a sink must not log back into libobs or log_to_sink.
#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

// libobs's level numbers. Sinks receive the number unchanged (other numbers may appear
// through log_to_sink callers, so treat it as an int).
enum class ObsLogLevel : int { Error = 100, Warning = 200, Info = 300, Debug = 400 };

// Receiver of libobs-level log lines; called from any thread, one at a time.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual std::string debug() const = 0;
  virtual void log(ObsLogLevel level, std::string message) = 0;
};

// The default sink: "[Level] text" on standard output, the level coloured where allowed.
class ConsoleLogger final : public LogSink {
 public:
  std::string debug() const override { return "ConsoleLogger { _private: () }"; }
  void log(ObsLogLevel level, std::string message) override;

  // The line log() writes, without its line end ("[" name "] " text).
  static std::string format_line(ObsLogLevel level, std::string_view message, bool colour);
};

// The console-colouring rules (CLICOLOR_FORCE, NO_COLOR, CLICOLOR, a terminal on stdout),
// decided from the given values; console_colour() applies them once per process.
bool console_colour_allowed(const char* clicolor_force, const char* no_color, const char* clicolor,
                            bool stdout_is_terminal);
bool console_colour();

// Delivers one line to the current sink. Runs on the OBS thread in this system.
void log_to_sink(ObsLogLevel level, std::string message);

// Replaces the sink in the slot (the previous one is released under the slot's lock).
void install_log_sink(std::unique_ptr<LogSink> sink);

// Runs `action` with the slot's lock held (shut-down writes its report this way, so no
// libobs line can come between its lines).
template <class F>
void with_log_sink(F&& action);

// The C log handler given to base_set_log_handler; user pointer ignored.
extern "C" void log_bridge(int level, const char* format, va_list args, void* param);

// printf-style expansion; nullopt when vsnprintf fails. Does not consume `args`.
std::optional<std::string> expand_format(const char* format, va_list args);

namespace detail {
struct LogSinkSlot {
  std::mutex mutex;
  std::unique_ptr<LogSink> sink;  // guarded by mutex
};
LogSinkSlot& log_sink_slot();
}  // namespace detail

template <class F>
void with_log_sink(F&& action) {
  auto& slot = detail::log_sink_slot();
  std::lock_guard lock(slot.mutex);
  action(*slot.sink);
}

}  // namespace lumbra
