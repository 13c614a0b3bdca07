/*
 * Checks libobs's level numbers and the forwarding path. A test LogCapture subscriber applies a
 * parsed directive filter just as the real one would. The tests show that dropped lines never
 * arrive and that kept lines arrive verbatim with target "libobs".
 */
#include "tolvar_logging/libobs_bridge.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/log_capture.h"
#include "tolvar_logging/directives.h"

namespace tolvar_logging {
namespace {

using support::Level;

TEST(LibobsEventLevel, MapsLibobsLevelNumbers) {
  struct Case {
    int libobs;
    Level level;
  };
  // Only 100 and 300 map exactly; every number above 300 is Debug, and every other number,
  // including 0, 101 and negatives, is Warn.
  for (const auto& c : {Case{100, Level::Error}, Case{200, Level::Warn}, Case{300, Level::Info},
                        Case{400, Level::Debug}, Case{301, Level::Debug}, Case{0, Level::Warn},
                        Case{150, Level::Warn}, Case{250, Level::Warn}, Case{99, Level::Warn},
                        Case{-1, Level::Warn}, Case{101, Level::Warn}}) {
    EXPECT_EQ(libobs_event_level(c.libobs), c.level) << c.libobs;
  }
}

class LibobsBridge : public testing::Test {
 protected:
  // Records what passes a directive filter, the way the real subscriber filters.
  std::shared_ptr<support::LogCapture> capture(std::string_view directives) {
    // The parsed filter is copied into the predicate, so the capture applies it to each level and
    // target pair.
    auto c = std::make_shared<support::LogCapture>(
        [filter = *parse_directives(directives)](Level level, std::string_view target) {
          return filter.enabled(level, target);
        });
    // The previous subscriber is saved so TearDown can restore it for later tests.
    previous_ = support::set_log_subscriber(c);
    return c;
  }
  void TearDown() override { support::set_log_subscriber(previous_); }
  std::shared_ptr<support::LogSubscriber> previous_;
};

TEST_F(LibobsBridge, DefaultDirectivesPassOnlyWarningsAndErrors) {
  // Under the defaults, 300 (Info) and 400 (Debug) are dropped and only the error and the warning
  // arrive, in call order.
  auto events = capture("info,libobs=warn");
  for (int level : {100, 200, 300, 400}) {
    forward_libobs_line(level, "line " + std::to_string(level));
  }
  ASSERT_EQ(events->events().size(), 2u);
  EXPECT_EQ(events->events()[0].level, Level::Error);
  EXPECT_EQ(events->events()[1].level, Level::Warn);
  EXPECT_EQ(events->events()[1].message, "line 200");
}

TEST_F(LibobsBridge, DebugDirectivesPassInfoAndDebugLinesUnchanged) {
  auto events = capture("debug");
  // Leading spaces, the inner line feed and trailing spaces all survive: the bridge neither trims
  // nor splits.
  forward_libobs_line(300, "  obs_startup: two\nlines  ");
  // The logger goes through the same level mapping and filter, and keeps the trailing line feed.
  ObsTracingLogger{}.log(400, "debug line\n");
  ASSERT_EQ(events->events().size(), 2u);
  EXPECT_EQ(events->events()[0].level, Level::Info);
  EXPECT_EQ(events->events()[0].target, "libobs");
  EXPECT_EQ(events->events()[0].message, "  obs_startup: two\nlines  ");
  EXPECT_TRUE(events->events()[0].fields.empty());
  EXPECT_EQ(events->events()[1].level, Level::Debug);
  EXPECT_EQ(events->events()[1].message, "debug line\n");
}

}  // namespace
}  // namespace tolvar_logging
