/*
 * Routes FFmpeg's process-wide log callback into log events with target "ffmpeg", and lets callers
 * collect FFmpeg's error text on their own thread. Each callback first offers a copy of its
 * argument list to the innermost live FfmpegErrorCapture of the calling thread, then formats and
 * forwards the line if the filter enables it. Captures form a per-thread stack: the constructor
 * pushes through `outer_` and the destructor pops, so nested captures must end in reverse order on
 * the thread that made them.
 */
#include "tolvar_logging/ffmpeg_bridge.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string>

namespace tolvar_logging {
namespace {

constexpr std::string_view kTarget = "ffmpeg";

// Innermost live capture of this thread, or null when none exists; other threads never see it.
thread_local FfmpegErrorCapture* current_capture = nullptr;

std::string trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

void capture_message(int level, const char* format, va_list args) {
  // FFmpeg's level numbers grow with verbosity, so this keeps only PANIC, FATAL and ERROR
  // messages.
  if (current_capture == nullptr || level > AV_LOG_ERROR) return;
  // A null context together with a zero prefix flag keeps the "[name @ 0x…] " part out of the
  // captured text.
  int no_prefix = 0;
  char line[1024];
  av_log_format_line2(nullptr, level, format, args, line, sizeof line, &no_prefix);
  if (auto text = trimmed(line); !text.empty()) current_capture->add(std::move(text));
}

void log_ffmpeg_message(void* context, int level, const char* format, va_list args) {
  // A va_list can be consumed only once, and `args` is formatted again below for the log event, so
  // the capture gets its own copy.
  if (current_capture != nullptr) {
    va_list copy;
    va_copy(copy, args);
    capture_message(level, format, copy);
    va_end(copy);
  }
  // Checked before formatting so lines the filter drops cost no formatting work.
  if (!support::log_enabled(ffmpeg_event_level(level), kTarget)) return;
  // FFmpeg prefixes "[codec @ 0x…] " to the first piece of each line; the flag carries over
  // between calls of one thread the way FFmpeg's own callback keeps it.
  thread_local int print_prefix = 1;
  char line[1024];
  av_log_format_line2(context, level, format, args, line, sizeof line, &print_prefix);
  forward_ffmpeg_line(level, line);
}

}  // namespace

// Thresholds are tested from most to least severe; for example, INFO and VERBOSE lie past WARNING
// but not past DEBUG, so they become Debug.
support::Level ffmpeg_event_level(int av_level) {
  if (av_level <= AV_LOG_ERROR) return support::Level::Error;
  if (av_level <= AV_LOG_WARNING) return support::Level::Warn;
  if (av_level <= AV_LOG_DEBUG) return support::Level::Debug;
  return support::Level::Trace;
}

void forward_ffmpeg_line(int av_level, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  const auto level = ffmpeg_event_level(av_level);
  if (!support::log_enabled(level, kTarget)) return;
  support::log_event(level, kTarget, std::string(line));
}

// Saves the current innermost capture and becomes the new one; the destructor restores the saved
// pointer.
FfmpegErrorCapture::FfmpegErrorCapture() : outer_(current_capture) {
  current_capture = this;
}

FfmpegErrorCapture::~FfmpegErrorCapture() {
  current_capture = outer_;
}

void install_ffmpeg_log_bridge() {
  static std::once_flag once;
  // call_once makes concurrent or repeated installs a single registration.
  std::call_once(once, [] { av_log_set_callback(log_ffmpeg_message); });
}

}  // namespace tolvar_logging
