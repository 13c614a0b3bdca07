// FFmpeg's log messages as log events with target "ffmpeg".
//
// libobs's FFmpeg-based encoders and outputs leave FFmpeg's logging as it is, and FFmpeg's
// default callback prints straight to standard error ("[aac @ 0x…] Qavg: …"), past the log
// filter and the log file. Once the bridge is installed, every FFmpeg message of the process
// becomes a log event on the thread that logged it. Never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace tolvar_logging {

// FFmpeg's levels (AV_LOG_*) as event levels: PANIC, FATAL and ERROR are ERROR; WARNING is
// WARN; INFO and VERBOSE, which FFmpeg uses for its own chatter (statistics on closing a
// codec), are DEBUG; DEBUG is DEBUG and TRACE is TRACE.
support::Level ffmpeg_event_level(int av_level);

// Logs one formatted FFmpeg line with target "ffmpeg", without its line feeds at the end;
// an empty line is dropped.
void forward_ffmpeg_line(int av_level, std::string_view line);

// Makes the bridge FFmpeg's log callback for the process. Later calls do nothing.
void install_ffmpeg_log_bridge();

// While it lives, keeps the text of every FFmpeg message of error severity that the bridge
// takes on the creating thread, without the "[name @ 0x…] " prefix and whatever the log
// filter lets through: FFmpeg says why a file cannot be read only in such a message (the
// function itself returns a generic "Invalid data found when processing input"). Captures
// nothing while the bridge is not installed. Lives on one thread; a capture made while another
// lives takes the messages until it ends.
class FfmpegErrorCapture {
 public:
  FfmpegErrorCapture();
  FfmpegErrorCapture(const FfmpegErrorCapture&) = delete;
  FfmpegErrorCapture& operator=(const FfmpegErrorCapture&) = delete;
  ~FfmpegErrorCapture();

  const std::vector<std::string>& messages() const { return messages_; }
  void add(std::string message) { messages_.push_back(std::move(message)); }

 private:
  FfmpegErrorCapture* outer_;  // not owned: a capture made earlier on this thread
  std::vector<std::string> messages_;
};

}  // namespace tolvar_logging
