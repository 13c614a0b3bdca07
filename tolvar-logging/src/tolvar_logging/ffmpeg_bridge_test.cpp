/*
 * Checks the mapping from FFmpeg levels to event levels, and shows how captures behave. A capture
 * receives only error-severity messages logged on its own thread while it is the innermost one.
 * Captured text comes back without FFmpeg's context prefix or line feed.
 */
#include "tolvar_logging/ffmpeg_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>
extern "C" {
#include <libavutil/log.h>
}

namespace tolvar_logging {
namespace {

using support::Level;

TEST(FfmpegEventLevel, MapsFfmpegLevels) {
  struct Case {
    int av_level;
    Level level;
  };
  // Covers every AV_LOG_* constant, so a change to any threshold in ffmpeg_event_level fails here.
  for (const auto& c : {
           Case{AV_LOG_PANIC, Level::Error},
           Case{AV_LOG_FATAL, Level::Error},
           Case{AV_LOG_ERROR, Level::Error},
           Case{AV_LOG_WARNING, Level::Warn},
           Case{AV_LOG_INFO, Level::Debug},
           Case{AV_LOG_VERBOSE, Level::Debug},
           Case{AV_LOG_DEBUG, Level::Debug},
           Case{AV_LOG_TRACE, Level::Trace},
       }) {
    EXPECT_EQ(ffmpeg_event_level(c.av_level), c.level) << c.av_level;
  }
}

// A reader of a broken file learns why only from FFmpeg's error messages: those of its own
// thread, while it asks, and nothing else.
TEST(FfmpegErrorCapture, KeepsErrorsOfItsThreadWhileItLives) {
  install_ffmpeg_log_bridge();
  // A minimal AVClass gives av_log a named context, as a real demuxer would, so the forwarded line
  // carries a prefix that the captured text must not.
  AVClass demuxer{};
  demuxer.class_name = "mov,mp4";
  demuxer.item_name = av_default_item_name;
  demuxer.version = LIBAVUTIL_VERSION_INT;
  const AVClass* context = &demuxer;
  // Logged before any capture exists, so it must not appear in outer_messages.
  av_log(&context, AV_LOG_ERROR, "before the capture\n");
  std::vector<std::string> outer_messages;
  {
    FfmpegErrorCapture capture;
    av_log(&context, AV_LOG_ERROR, "moov atom not found\n");
    // Only error severity is captured, so the warning is left out.
    av_log(&context, AV_LOG_WARNING, "a warning\n");
    // The capture pointer is thread_local; on the new thread it is null and this error is not
    // captured.
    std::thread([&] { av_log(&context, AV_LOG_ERROR, "another thread\n"); }).join();
    {
      // While `inner` lives it receives the messages and `capture` receives none, so "inner 7"
      // stays out of the outer list.
      FfmpegErrorCapture inner;
      av_log(&context, AV_LOG_FATAL, "inner %d\n", 7);
      EXPECT_EQ(inner.messages(), std::vector<std::string>{"inner 7"});
    }
    // Once `inner` is destroyed, `capture` is innermost again and takes this message.
    av_log(&context, AV_LOG_ERROR, "after the inner capture\n");
    outer_messages = capture.messages();
  }
  EXPECT_EQ(outer_messages,
            (std::vector<std::string>{"moov atom not found", "after the inner capture"}));
}

}  // namespace
}  // namespace tolvar_logging
