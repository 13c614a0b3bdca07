/*
 * Checks how GLib's level flags map to event levels, including flags combined with the FATAL and
 * RECURSION bits.
 */
#include "tolvar_logging/glib_bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace tolvar_logging {
namespace {

using support::Level;

TEST(GlibEventLevel, MapsGlibLevelFlags) {
  struct Case {
    int flags;
    Level level;
  };
  for (const auto& c : {
           // The extra FATAL and RECURSION bits must not change the level.
           Case{G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL, Level::Error},
           Case{G_LOG_LEVEL_CRITICAL, Level::Warn},
           Case{G_LOG_LEVEL_WARNING, Level::Warn},
           Case{G_LOG_LEVEL_WARNING | G_LOG_FLAG_RECURSION, Level::Warn},
           Case{G_LOG_LEVEL_MESSAGE, Level::Info},
           Case{G_LOG_LEVEL_INFO, Level::Debug},
           Case{G_LOG_LEVEL_DEBUG, Level::Debug},
       }) {
    EXPECT_EQ(glib_event_level(c.flags), c.level) << c.flags;
  }
}

}  // namespace
}  // namespace tolvar_logging
