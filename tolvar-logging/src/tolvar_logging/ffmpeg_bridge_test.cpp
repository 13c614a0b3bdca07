#include "tolvar_logging/ffmpeg_bridge.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace tolvar_logging
