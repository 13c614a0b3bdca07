/*
 * Tests init_logging end to end. Each case starts from the fixture's clean state and captures
 * standard error. It logs through support::log_event or the library bridges, then drops the guard
 * so the writer drains, and parses the file's JSON lines. The cases cover the default filter, the
 * GLib, FFmpeg and SVT-AV1 handling, a partly invalid SPDLOG_LEVEL, directory and file failures,
 * colour, standard error off, an already installed subscriber, the panic hook and the terminate
 * handler.
 */
#include "tolvar_logging/logging.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
extern "C" {
#include <libavutil/log.h>
}
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "log.h"
#include "support/log_capture.h"
#include "support/panic.h"
#include "tolvar_logging/daily_file.h"
#include "tolvar_logging/libobs_bridge.h"

namespace tolvar_logging {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::Level;
using testing::HasSubstr;
using testing::Not;

// Each test starts with no subscriber, no SPDLOG_LEVEL, NO_COLOR=1 and an empty directory.
class InitLogging : public testing::Test {
 protected:
  // set_log_subscriber returns the subscriber it replaces, kept here so TearDown can put it back.
  // The directory name adds the pid and test name, so each test has its own directory, removed
  // before and after.
  void SetUp() override {
    previous_ = support::set_log_subscriber(nullptr);
    ::unsetenv("SPDLOG_LEVEL");
    ::setenv("NO_COLOR", "1", 1);
    dir_ =
        fs::temp_directory_path() / ("tolvar-init-logging-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    support::set_log_subscriber(previous_);
    ::unsetenv("SPDLOG_LEVEL");
    ::unsetenv("NO_COLOR");
    fs::remove_all(dir_);
  }

  // The JSON lines of the one log file in the directory.
  std::vector<json> file_lines() const {
    // Every entry must carry the daily file name, and each line must parse as JSON or parse
    // throws. The callers reset the guard first, so the writer has written out its queue.
    std::vector<json> lines;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_THAT(entry.path().filename().string(),
                  testing::MatchesRegex(R"(tolvar-recorder\.[0-9]{4}-[0-9]{2}-[0-9]{2}\.log)"));
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
      }
    }
    return lines;
  }

  // Matches on the message field that every event carries in "fields".
  static std::vector<json> with_message(const std::vector<json>& lines, std::string_view message) {
    std::vector<json> found;
    for (const auto& line : lines) {
      if (line["fields"]["message"] == message) {
        found.push_back(line);
      }
    }
    return found;
  }

  std::shared_ptr<support::LogSubscriber> previous_;
  fs::path dir_;
};

// The defaults "info,libobs=warn" let through the Info event but not the Debug one. Of the libobs
// levels, only 200 (WARN) passes: 300 and 400 come out as INFO and DEBUG, as the debug test shows.
// "file logging enabled" is Debug and stays hidden. NO_COLOR=1 from the fixture keeps escapes out.
TEST_F(InitLogging, DefaultsLogProgramInfoAndLibobsWarningsToStandardErrorAndTheFile) {
  testing::internal::CaptureStderr();
  auto guard = init_logging({.log_dir = dir_});
  ASSERT_TRUE(guard);
  support::log_event(Level::Info, "tolvar_recorder", "tolvar-recorder starting",
                     {{"pid", 12}, {"elevated", false}});
  support::log_event(Level::Debug, "tolvar_recorder", "hidden debug");
  for (int level : {200, 300, 400}) {
    forward_libobs_line(level, "libobs " + std::to_string(level));
  }
  // Resetting detaches the file from the collector and finishes the writer. The later event
  // therefore reaches standard error only, and the file holds exactly the two lines.
  guard.reset();
  support::log_event(Level::Info, "tolvar_recorder", "after the guard");
  const auto err = testing::internal::GetCapturedStderr();

  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["target"], "tolvar_recorder");
  EXPECT_EQ(lines[0]["fields"], json::parse(R"({"message":"tolvar-recorder starting",
                                                "pid":12,"elevated":false})"));
  EXPECT_EQ(lines[1]["level"], "WARN");
  EXPECT_EQ(lines[1]["target"], "libobs");
  EXPECT_EQ(lines[1]["fields"]["message"], "libobs 200");

  EXPECT_THAT(err, HasSubstr(" INFO tolvar_recorder: tolvar-recorder starting pid=12 "
                             "elevated=false\n"));
  EXPECT_THAT(err, HasSubstr(" WARN libobs: libobs 200\n"));
  EXPECT_THAT(err, HasSubstr("after the guard"));
  for (const char* absent :
       {"hidden debug", "libobs 300", "libobs 400", "file logging enabled", "\x1b["}) {
    EXPECT_THAT(err, Not(HasSubstr(absent)));
  }
}

// Libraries that print to standard error by themselves: GLib's and FFmpeg's messages become
// log events (filtered, in the file), and SVT-AV1's banner level is lowered unless the user
// set one.
TEST_F(InitLogging, GlibAndFfmpegMessagesGoThroughTheLogAndTheSvtBannerIsQuieted) {
  struct Case {
    const char* svt_log;  // nullptr: unset before start-up
    const char* expected;
  };
  // Cases: unset becomes "1". "4" stays because setenv is called without overwrite. An empty value
  // also counts as set and stays empty.
  for (const auto& c : {Case{nullptr, "1"}, Case{"4", "4"}, Case{"", ""}}) {
    SCOPED_TRACE(c.svt_log ? c.svt_log : "(unset)");
    // init_logging installs its collector only when none is installed, so each round clears the
    // previous round's collector.
    support::set_log_subscriber(nullptr);  // each round installs its own
    if (c.svt_log) {
      ::setenv("SVT_LOG", c.svt_log, 1);
    } else {
      ::unsetenv("SVT_LOG");
    }
    testing::internal::CaptureStderr();
    auto guard = init_logging({.log_dir = dir_});
    const char* svt = std::getenv("SVT_LOG");
    ASSERT_NE(svt, nullptr);
    EXPECT_STREQ(svt, c.expected);
    // A CRITICAL GLib message comes out as a WARN event under target "glib", with its domain as a
    // field and without GLib's own prefix. The DEBUG one is filtered out by the default info
    // level.
    g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "g_dbus_proxy_new_sync: assertion '%s' failed",
          "G_IS_DBUS_CONNECTION (connection)");
    g_log("GLib", G_LOG_LEVEL_DEBUG, "hidden glib debug");
    // The FFmpeg message loses its trailing newline and comes out as WARN under "ffmpeg". The
    // expectations require the INFO "Qavg" line to stay off standard error.
    av_log(nullptr, AV_LOG_WARNING, "%d frames left in the queue on closing\n", 2);
    av_log(nullptr, AV_LOG_INFO, "Qavg: %.3f\n", 65536.0);
    guard.reset();
    const auto err = testing::internal::GetCapturedStderr();

    const auto lines =
        with_message(file_lines(),
                     "g_dbus_proxy_new_sync: assertion 'G_IS_DBUS_CONNECTION (connection)' failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["target"], "glib");
    EXPECT_EQ(lines[0]["fields"]["domain"], "GLib-GIO");
    EXPECT_THAT(err, HasSubstr(" WARN glib: g_dbus_proxy_new_sync: assertion "
                               "'G_IS_DBUS_CONNECTION (connection)' failed domain=GLib-GIO\n"));
    EXPECT_THAT(err, Not(HasSubstr("GLib-GIO-CRITICAL")));
    EXPECT_THAT(err, Not(HasSubstr("hidden glib debug")));
    const auto ffmpeg = with_message(file_lines(), "2 frames left in the queue on closing");
    ASSERT_EQ(ffmpeg.size(), 1u);
    EXPECT_EQ(ffmpeg[0]["level"], "WARN");
    EXPECT_EQ(ffmpeg[0]["target"], "ffmpeg");
    EXPECT_THAT(err, HasSubstr(" WARN ffmpeg: 2 frames left in the queue on closing\n"));
    EXPECT_THAT(err, Not(HasSubstr("Qavg")));
    // Each round starts with an empty directory. Otherwise the same day's file would collect every
    // round's lines and the counts of one would fail.
    fs::remove_all(dir_);
  }
  ::unsetenv("SVT_LOG");
}

// SPDLOG_LEVEL=debug lets the Debug "file logging enabled" event through. init_logging logs it
// after installing the collector, so it is the first of exactly three lines, before libobs 300
// (INFO) and 400 (DEBUG).
TEST_F(InitLogging, DebugDirectivesShowFileSetUpAndLibobsInfoAndDebugLines) {
  ::setenv("SPDLOG_LEVEL", "debug", 1);
  testing::internal::CaptureStderr();
  auto guard = init_logging({.log_dir = dir_});
  forward_libobs_line(300, "libobs info");
  forward_libobs_line(400, "libobs debug");
  guard.reset();
  testing::internal::GetCapturedStderr();

  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["fields"],
            (json{{"message", "file logging enabled"}, {"log_dir", dir_.string()}}));
  EXPECT_EQ(lines[0]["level"], "DEBUG");
  EXPECT_EQ(lines[0]["target"], "tolvar_logging");
  EXPECT_EQ(lines[1]["level"], "INFO");
  EXPECT_EQ(lines[2]["level"], "DEBUG");
}

// "warn" is kept and "libobs=loud" is skipped. The skip note goes straight to standard error, and
// one Warn event records the raw value and the error. "below warn" is filtered out, and libobs 200
// still passes as WARN.
TEST_F(InitLogging, APartlyInvalidFilterVariableKeepsItsValidDirectivesAndWarnsOnce) {
  ::setenv("SPDLOG_LEVEL", "warn,libobs=loud", 1);
  testing::internal::CaptureStderr();
  auto guard = init_logging({.log_dir = dir_});
  support::log_event(Level::Info, "tolvar_recorder", "below warn");
  forward_libobs_line(200, "libobs warning");
  guard.reset();
  const auto err = testing::internal::GetCapturedStderr();

  const auto lines = file_lines();
  const auto warnings =
      with_message(lines,
                   "SPDLOG_LEVEL holds invalid filter directives; using the valid ones and "
                   "ignoring the rest");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["fields"]["spdlog_level"], "warn,libobs=loud");
  EXPECT_EQ(warnings[0]["fields"]["error"],
            "invalid filter directive `libobs=loud`: unknown level `loud`");
  EXPECT_TRUE(with_message(lines, "below warn").empty());
  EXPECT_EQ(with_message(lines, "libobs warning").size(), 1u);
  EXPECT_THAT(err, HasSubstr("ignoring `libobs=loud`"));
}

// dir_ is a regular file, so creating dir_/logs fails. The error text is LoggingError::text for
// the Directory kind. Comparing find with rfind checks that the warning appears only once.
TEST_F(InitLogging, AnUncreatableDirectoryLeavesStandardErrorOnlyAndNoGuard) {
  std::ofstream(dir_.string()) << "a file, not a directory";
  testing::internal::CaptureStderr();
  auto guard = init_logging({.log_dir = dir_ / "logs"});
  support::log_event(Level::Info, "tolvar_recorder", "still logging");
  const auto err = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(guard);
  const std::string warning =
      " WARN tolvar_logging: file logging disabled; continuing with stderr only log_dir=" +
      (dir_ / "logs").string() +
      " error=failed to create log directory: Not a directory (os error 20)\n";
  EXPECT_THAT(err, HasSubstr(warning));
  EXPECT_EQ(err.find("file logging disabled"), err.rfind("file logging disabled"));
  EXPECT_THAT(err, HasSubstr("still logging"));
}

// Directories take today's file name, and the names one day on either side as well, so opening the
// daily file fails whatever date it uses.
TEST_F(InitLogging, AnUncreatableFileLeavesStandardErrorOnly) {
  fs::create_directories(dir_);
  // A directory where today's file should be.
  for (int d = -1; d <= 1; ++d) {
    fs::create_directory(dir_ /
                         log_file_name("tolvar-recorder", LogClock::now() + std::chrono::days{d}));
  }
  testing::internal::CaptureStderr();
  auto guard = init_logging({.log_dir = dir_});
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(guard);
  EXPECT_THAT(err, HasSubstr("error=failed to create log file: Failed opening file "));
}

// The fixture's NO_COLOR=1 is replaced per case: unset and empty both keep the escapes. With no
// log_dir there is no guard.
TEST_F(InitLogging, ColourIsOffOnlyForANonEmptyNoColor) {
  struct Case {
    const char* no_color;  // nullptr: unset
    bool escapes;
  };
  for (const auto& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    if (c.no_color) {
      ::setenv("NO_COLOR", c.no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    support::set_log_subscriber(nullptr);
    testing::internal::CaptureStderr();
    auto guard = init_logging({});
    support::log_event(Level::Warn, "tolvar_recorder", "coloured?");
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(guard);
    EXPECT_EQ(err.find("\x1b[") != std::string::npos, c.escapes)
        << (c.no_color ? c.no_color : "unset") << ": " << err;
  }
}

// With stderr_off nothing reaches standard error, not even an Error event. With no log_dir there
// is no file either.
TEST_F(InitLogging, StandardErrorOffWritesNothingThere) {
  testing::internal::CaptureStderr();
  auto guard = init_logging({.stderr_off = true});
  support::log_event(Level::Error, "tolvar_recorder", "only to files");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The earlier subscriber keeps receiving events, including the warning about itself. The file
// writer still starts, and a guard is returned. Since this collector never becomes active, though,
// "file logging enabled" is not logged and no line ever reaches the file.
TEST_F(InitLogging, AnInstalledSubscriberStaysInChargeAndHearsTheWarning) {
  auto earlier = std::make_shared<support::LogCapture>();
  support::set_log_subscriber(earlier);
  auto guard = init_logging({.log_dir = dir_});
  support::log_event(Level::Info, "tolvar_recorder", "to the earlier one");
  guard.reset();

  const auto events = earlier->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "tolvar_logging");
  EXPECT_EQ(events[0].message, "a log subscriber was already installed; it stays in charge");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "error");
  EXPECT_EQ(events[1].message, "to the earlier one");
  EXPECT_TRUE(file_lines().empty());
}

// The report goes through the panic hook, which logs an Error "thread panicked" event with the
// message, location and thread name. It then calls the hook that was there before, whose report
// follows in standard error.
TEST_F(InitLogging, APanicIsLoggedWithItsMessageLocationAndThreadThenReportedAsBefore) {
  testing::internal::CaptureStderr();
  auto guard = init_logging({.log_dir = dir_});
  std::thread([] {
    try {
      throw std::runtime_error("worker lost its recorder");
    } catch (...) {
      support::report_current_exception();
    }
  }).join();
  guard.reset();
  const auto err = testing::internal::GetCapturedStderr();

  const auto panics = with_message(file_lines(), "thread panicked");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["level"], "ERROR");
  EXPECT_EQ(panics[0]["target"], "tolvar_logging");
  const auto& fields = panics[0]["fields"];
  EXPECT_EQ(fields["panic_message"], "worker lost its recorder");
  EXPECT_THAT(fields["panic_file"].get<std::string>(), testing::EndsWith("logging_test.cpp"));
  EXPECT_TRUE(fields["panic_line"].is_number_unsigned());
  EXPECT_EQ(fields["thread_name"], "unnamed");
  // The log event comes first, then the report of the hook that was there before.
  const auto logged = err.find("thread panicked");
  const auto reported = err.find("thread 'unnamed' panicked at ");
  ASSERT_NE(logged, std::string::npos) << err;
  ASSERT_NE(reported, std::string::npos) << err;
  EXPECT_LT(logged, reported);
}

// In the death-test child, the exception escaping the thread ends in std::terminate. on_terminate
// logs the panic, matched on standard error, then finishes the active writer before aborting. The
// guard is never destroyed there, so the file line the parent reads can come only from that
// finish.
TEST_F(InitLogging, AnExceptionEscapingAThreadIsLoggedAndWrittenToTheFileBeforeTheAbort) {
  EXPECT_DEATH(
      {
        auto guard = init_logging({.log_dir = dir_});
        std::thread([] { throw std::logic_error("fatal invariant"); }).join();
      },
      "thread panicked panic_message=fatal invariant");
  const auto panics = with_message(file_lines(), "thread panicked");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["fields"]["panic_message"], "fatal invariant");
}

}  // namespace
}  // namespace tolvar_logging
