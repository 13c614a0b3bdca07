/*
 * Tests the log bridge by driving log_bridge and crash_bridge through variadic helpers that build
 * a real va_list. The fixture installs a CapturingSink before each test and a fresh ConsoleLogger
 * after it, so the slot never keeps a test's sink. Pure checks cover ConsoleLogger's line per
 * level and the colour rules. A death test checks that the crash bridge reports and ends the
 * process with kCrashExitCode.
 */
#include "lumbra/logger.h"

#include <gtest/gtest.h>

#include <cstdarg>

#include "lumbra/crash_handler.h"
#include "lumbra/obs_test_support.h"

namespace lumbra {
namespace {

// The bridges take a va_list, so a variadic function is needed to produce one from ordinary
// arguments.
void call_log_bridge(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_bridge(level, format, args, nullptr);
  va_end(args);
}

void call_crash_bridge(const char* format, ...) {
  va_list args;
  va_start(args, format);
  crash_bridge(format, args, nullptr);
  va_end(args);
}

class LogBridgeTest : public ::testing::Test {
 protected:
  // The sink is moved into the slot, but the shared SinkLines lets the test keep reading what it
  // received.
  void SetUp() override { install_log_sink(std::make_unique<testing::CapturingSink>(lines_)); }
  void TearDown() override { install_log_sink(std::make_unique<ConsoleLogger>()); }
  std::shared_ptr<testing::SinkLines> lines_ = std::make_shared<testing::SinkLines>();
};

TEST_F(LogBridgeTest, ExpandsTheMessageAndHandsTheLevelUnchangedToTheSink) {
  call_log_bridge(200, "%s has %d frames", "video", 30);
  call_log_bridge(400, "plain");
  EXPECT_EQ(lines_->snapshot(), (std::vector<std::pair<int, std::string>>{
                                    {200, "video has 30 frames"}, {400, "plain"}}));
}

TEST_F(LogBridgeTest, AnUnknownLevelGoesToStandardErrorAndNoSinkIsCalled) {
  ::testing::internal::CaptureStderr();
  // 150 is not one of the four known levels, so it produces only the stderr line and nothing
  // reaches the sink.
  call_log_bridge(150, "dropped %d", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Couldn't find log level 150\n");
  EXPECT_TRUE(lines_->snapshot().empty());
}

TEST_F(LogBridgeTest, ReplacingTheSinkReleasesThePreviousOne) {
  auto second = std::make_shared<testing::SinkLines>();
  // The weak pointer expires only once both the slot and the fixture have let go of the first
  // SinkLines. Expiry after the reset therefore proves that install_log_sink destroyed the first
  // sink.
  std::weak_ptr<testing::SinkLines> first = lines_;
  install_log_sink(std::make_unique<testing::CapturingSink>(second));
  lines_.reset();
  EXPECT_TRUE(first.expired());
  log_to_sink(ObsLogLevel::Info, "to the new sink");
  EXPECT_EQ(second->snapshot().size(), 1u);
}

TEST(ConsoleLogger, NamesAndColoursEachLevel) {
  // The 150 row shows that an unknown level falls to Warning in both name and colour.
  const std::tuple<int, const char*, const char*> cases[] = {
      {100, "[\x1b[41mError\x1b[0m] m", "[Error] m"},
      {200, "[\x1b[33mWarning\x1b[0m] m", "[Warning] m"},
      {300, "[\x1b[1;32mInfo\x1b[0m] m", "[Info] m"},
      {400, "[\x1b[34mDebug\x1b[0m] m", "[Debug] m"},
      {150, "[\x1b[33mWarning\x1b[0m] m", "[Warning] m"},
  };
  for (auto [level, coloured, plain] : cases) {
    EXPECT_EQ(ConsoleLogger::format_line(static_cast<ObsLogLevel>(level), "m", true), coloured);
    EXPECT_EQ(ConsoleLogger::format_line(static_cast<ObsLogLevel>(level), "m", false), plain);
  }
}

TEST(ConsoleLogger, ColourRules) {
  // CLICOLOR_FORCE "1" enables colour even with NO_COLOR set and no terminal; a force of "0" does
  // not.
  EXPECT_TRUE(console_colour_allowed("1", "1", nullptr, false));  // force beats NO_COLOR
  EXPECT_FALSE(console_colour_allowed("0", "1", nullptr, true));
  EXPECT_FALSE(console_colour_allowed(nullptr, "", nullptr, true));  // NO_COLOR set, empty
  EXPECT_TRUE(console_colour_allowed(nullptr, nullptr, nullptr, true));
  EXPECT_FALSE(console_colour_allowed(nullptr, nullptr, "0", true));
  EXPECT_FALSE(console_colour_allowed(nullptr, nullptr, nullptr, false));
}

TEST(CrashBridge, ReportsTheCrashAndEndsTheProcessWithANonZeroCode) {
  auto report = [] {
    // The hook prints each captured event as target|message on stderr, which is where
    // EXPECT_EXIT's pattern is matched.
    testing::ScopedSubscriber log;
    set_crash_flush_hook([&log] {
      for (const auto& e : log->events()) {
        std::fprintf(stderr, "%s|%s\n", e.target.c_str(), e.message.c_str());
      }
    });
    call_crash_bridge("texture %d lost", 7);
  };
  // The report runs in a child process. The | in the pattern is escaped because the pattern is a
  // regular expression, and the expected text shows the format expanded with 7.
  EXPECT_EXIT(report(), ::testing::ExitedWithCode(kCrashExitCode),
              "lumbra::crash_handler\\|OBS crashed: texture 7 lost");
}

}  // namespace
}  // namespace lumbra
