// FFmpeg's log messages as log events with target "ffmpeg".
//
// libobs's FFmpeg-based encoders and outputs leave FFmpeg's logging as it is, and FFmpeg's
// default callback prints straight to standard error ("[aac @ 0x…] Qavg: …"), past the log
// filter and the log file. Once the bridge is installed, every FFmpeg message of the process
// becomes a log event on the thread that logged it. Never fails.
#pragma once

#include <string_view>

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

}  // namespace tolvar_logging
