/*
 * Tests the panic reporting in support/panic.h. A fixture installs a hook that records each
 * report's message, file, line and the reporting thread's name, and puts back the displaced hook
 * on teardown. The cases check the message chosen for each kind of caught exception, the thread
 * names, and the exact text the default hook writes to standard error.
 */
#include "support/panic.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace support {
namespace {

struct Reported {
  std::string message;
  std::string file;
  std::uint32_t line;
  std::string thread;
};

// Swaps in a hook that records reports and restores the previous one.
class PanicHookFixture : public testing::Test {
 protected:
  void SetUp() override {
    // set_panic_hook returns the hook it replaces; keeping it lets TearDown restore it so later
    // tests see the hook they had. The thread name is read inside the hook, so it names the thread
    // that reported.
    previous_ = set_panic_hook([this](const PanicInfo& info) {
      reports.push_back(
          {std::string(info.message), std::string(info.file), info.line, current_thread_name()});
    });
  }
  void TearDown() override { set_panic_hook(previous_); }
  std::vector<Reported> reports;
  PanicHook previous_;
};

TEST_F(PanicHookFixture, ReportsTheCaughtExceptionsTextOrAFixedTextForOtherPayloads) {
  struct Case {
    std::function<void()> raise;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("worker lost its recorder"); }, "worker lost its recorder"},
      {[] { throw std::string("owned text"); }, "owned text"},
      {[] { throw "static text"; }, "static text"},
      {[] { throw 42; }, "non-string panic payload"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (...) {
      // Called inside the catch block, while the thrown payload is still the current exception.
      report_current_exception();
    }
  }
  ASSERT_EQ(reports.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reports[i].message, cases[i].message);
    // The reported file is expected to be this test file, the caller's location, not a file of the
    // panic code.
    EXPECT_TRUE(reports[i].file.ends_with("panic_test.cpp")) << reports[i].file;
    EXPECT_GT(reports[i].line, 0u);
  }
}

TEST_F(PanicHookFixture, NamesTheMainThreadNamedThreadsAndUnnamedOnes) {
  report_panic("on main");
  // Each thread is joined before the next starts, so the hook's pushes into reports never run at
  // the same time.
  std::thread([] { report_panic("unnamed"); }).join();
  std::thread([] {
    // Linux limits thread names to 15 characters; this one fits, so it is reported unshortened.
    pthread_setname_np(pthread_self(), "tolvar-libobs");
    report_panic("named");
  }).join();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].thread, "main");
  EXPECT_EQ(reports[1].thread, "unnamed");
  EXPECT_EQ(reports[2].thread, "tolvar-libobs");
}

TEST(DefaultPanicHook, WritesThreadLocationAndMessageToStandardError) {
  // Clearing the hook makes report_panic use the default writer; the previous hook is restored
  // right after the capture.
  auto previous = set_panic_hook(nullptr);
  testing::internal::CaptureStderr();
  report_panic("broken invariant", "worker.cpp", 12);
  const auto text = testing::internal::GetCapturedStderr();
  set_panic_hook(previous);
  EXPECT_EQ(text, "thread 'main' panicked at worker.cpp:12:\nbroken invariant\n");
}

}  // namespace
}  // namespace support
