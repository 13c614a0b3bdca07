#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace recorder::platform {
namespace {

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

bool eventually_thread_named(const std::string& name) {
  for (int i = 0; i < 200 && !thread_named(name); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return thread_named(name);
}

// Generous: the thread ends once its poll wakes, which a loaded machine may delay.
bool eventually_no_thread_named(const std::string& name) {
  for (int i = 0; i < 1000 && thread_named(name); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !thread_named(name);
}

class ParentWatch : public ::testing::Test {
 protected:
  // A child that lives until the returned pipe's write end is closed.
  static pid_t start_child(int& release_fd) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      char c;
      [[maybe_unused]] auto n = ::read(fds[0], &c, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    release_fd = fds[1];
    return pid;
  }

  support::ScopedLogCapture log_;
};

TEST_F(ParentWatch, CompletesWhenTheWatchedProcessExitsWithoutLogging) {
  int release = -1;
  pid_t child = start_child(release);
  auto watch = spawn_parent_watch(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(watch.has_value()) << watch.error().to_string();
  EXPECT_FALSE(watch->is_ready());
  EXPECT_TRUE(eventually_thread_named("parent-watch"));

  ::close(release);
  EXPECT_TRUE(watch->recv().has_value());
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(log_->events().empty());
}

TEST_F(ParentWatch, CompletesAtOnceWithAWarningForAProcessThatDoesNotExist) {
  int release = -1;
  pid_t child = start_child(release);
  ::close(release);
  ::waitpid(child, nullptr, 0);  // reaped: the pid names no process now

  auto watch = spawn_parent_watch(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(watch.has_value());
  EXPECT_TRUE(watch->recv().has_value());

  auto events = log_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, support::Level::Warn);
  EXPECT_EQ(events[0].target, "tolvar_recorder::platform::windows");
  EXPECT_EQ(events[0].message, "could not open the parent process; treating it as exited");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "parent_pid");
  EXPECT_EQ(support::field_text(events[0].fields[0].value), std::to_string(child));
  EXPECT_EQ(events[0].fields[1].name, "error");
  EXPECT_EQ(support::field_text(events[0].fields[1].value), "No such process (os error 3)");
}

TEST_F(ParentWatch, ThreadStillEndsWhenTheReceiverWasDropped) {
  int release = -1;
  pid_t child = start_child(release);
  {
    auto watch = spawn_parent_watch(static_cast<std::uint32_t>(child));
    ASSERT_TRUE(watch.has_value());
    ASSERT_TRUE(eventually_thread_named("parent-watch"));
  }
  ::close(release);
  ::waitpid(child, nullptr, 0);
  // The detached thread completes into a channel nobody reads and must still end, leaving the
  // process whole.
  EXPECT_TRUE(eventually_no_thread_named("parent-watch"));
  auto again = spawn_parent_watch(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->recv().has_value());
}

TEST(ProcessServices, ElevatedMeansEffectiveRoot) {
  EXPECT_EQ(is_process_elevated(), ::geteuid() == 0);
  enable_per_monitor_dpi_awareness();
}

}  // namespace
}  // namespace recorder::platform
