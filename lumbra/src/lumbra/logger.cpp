/*
 * Implements the log bridge. libobs's C handler log_bridge checks the level number, expands the
 * printf-style message and passes it to log_to_sink. That function calls the sink held in the
 * process-wide slot while the slot's mutex is locked. The slot starts with a ConsoleLogger, and
 * install_log_sink swaps in another sink. ConsoleLogger writes "[Level] text" lines to stdout,
 * colouring the level name when console_colour() allows it. Any exception thrown while formatting
 * or logging is turned into an abort.
 */
#include "lumbra/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "lumbra/panic.h"

namespace lumbra {
namespace {

// 100 and 300 match exactly and anything above 300 is Debug. Everything else falls to Warning,
// including 200 and unknown numbers such as 150 or 0.
std::string_view console_level_name(int level) {
  if (level == 100) return "Error";
  if (level == 300) return "Info";
  if (level > 300) return "Debug";
  return "Warning";
}

// Uses the same split as console_level_name, so a level's name and colour always agree; 150, for
// example, gets the yellow of Warning.
std::string_view console_level_colour(int level) {
  if (level == 100) return "\x1b[41m";
  if (level == 300) return "\x1b[1;32m";
  if (level > 300) return "\x1b[34m";
  return "\x1b[33m";
}

// Only libobs's four level numbers pass the bridge; any other number is rejected before the
// message is formatted.
bool known_level(int level) {
  return level == 100 || level == 200 || level == 300 || level == 400;
}

// A sink that throws inside a libobs callback must not unwind into libobs's C code.
[[noreturn]] void abort_from_callback(std::string_view what) {
  // Reports the caught exception first, then flushes every stdio stream, since std::abort may
  // leave buffered output unwritten.
  report_caught_panic();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(nullptr);
  std::abort();
}

}  // namespace

namespace detail {
LogSinkSlot& log_sink_slot() {
  // Never destroyed: libobs threads may still log while the process exits.
  static LogSinkSlot* slot = [] {
    auto* s = new LogSinkSlot;
    s->sink = std::make_unique<ConsoleLogger>();
    return s;
  }();
  return *slot;
}
}  // namespace detail

bool console_colour_allowed(const char* clicolor_force, const char* no_color, const char* clicolor,
                            bool stdout_is_terminal) {
  // Any CLICOLOR_FORCE other than "0" wins, even over NO_COLOR. A NO_COLOR that is present, even
  // when empty, disables colour. Otherwise colour needs a terminal, and CLICOLOR blocks it only
  // when it is exactly "0".
  if (clicolor_force && std::strcmp(clicolor_force, "0") != 0) return true;
  if (no_color) return false;
  return stdout_is_terminal && (!clicolor || std::strcmp(clicolor, "0") != 0);
}

bool console_colour() {
  // Decided once on the first call; later changes to the environment or to stdout are not seen.
  static const bool colour =
      console_colour_allowed(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                             std::getenv("CLICOLOR"), isatty(STDOUT_FILENO) == 1);
  return colour;
}

std::string ConsoleLogger::format_line(ObsLogLevel level, std::string_view message, bool colour) {
  int number = static_cast<int>(level);
  std::string line = "[";
  if (colour) line += console_level_colour(number);
  line += console_level_name(number);
  // The reset code follows the level name, so the message itself is never coloured.
  if (colour) line += "\x1b[0m";
  line += "] ";
  line += message;
  return line;
}

void ConsoleLogger::log(ObsLogLevel level, std::string message) {
  // The line end is added here rather than in format_line, which keeps format_line's output
  // directly comparable in tests. Each line goes out in one write followed by a flush.
  std::string line = format_line(level, message, console_colour());
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void log_to_sink(ObsLogLevel level, std::string message) {
  with_log_sink([&](LogSink& sink) { sink.log(level, std::move(message)); });
}

void install_log_sink(std::unique_ptr<LogSink> sink) {
  auto& slot = detail::log_sink_slot();
  std::lock_guard lock(slot.mutex);
  slot.sink = std::move(sink);
}

std::optional<std::string> expand_format(const char* format, va_list args) {
  if (!format) return std::nullopt;
  va_list measure;
  va_copy(measure, args);
  // The first pass, with a null buffer, only measures. For "%s has %d frames" with "video" and 30,
  // needed is 19 and the buffer gets 20 bytes for the terminator. Each pass uses its own va_copy
  // because a va_list can be walked only once, which leaves the caller's args untouched.
  int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed < 0) return std::nullopt;
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
  va_list write;
  va_copy(write, args);
  int written = std::vsnprintf(buffer.data(), buffer.size(), format, write);
  va_end(write);
  if (written < 0) return std::nullopt;
  // The string is built from the written count, so the terminator is not included.
  return std::string(buffer.data(), static_cast<std::size_t>(written));
}

extern "C" void log_bridge(int level, const char* format, va_list args, void*) {
  if (!known_level(level)) {
    std::fprintf(stderr, "Couldn't find log level %d\n", level);
    return;
  }
  // The try also covers formatting, because building the message allocates and may throw.
  try {
    auto text = expand_format(format, args);
    if (!text) {
      std::fprintf(stderr, "Failed to format log message\n");
      return;
    }
    log_to_sink(static_cast<ObsLogLevel>(level), std::move(*text));
  } catch (...) {
    abort_from_callback("the libobs log sink failed");
  }
}

}  // namespace lumbra
