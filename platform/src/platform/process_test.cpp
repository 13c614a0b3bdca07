#include "platform/process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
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

// A library resolves the pin the way dlsym does here, through the process's global scope: the
// executable must export the one that keeps the thread's CPUs, or the C library's moves it.
TEST(ProcessServices, ALibrarysPinLeavesTheThreadOnTheProcesssCpus) {
  cpu_set_t given;
  ASSERT_EQ(::sched_getaffinity(0, sizeof given, &given), 0);
  if (CPU_COUNT(&given) < 2) GTEST_SKIP() << "one CPU given: a pin to it changes nothing";
  int first = 0;
  while (!CPU_ISSET(first, &given)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  using Pin = int (*)(pthread_t, std::size_t, const cpu_set_t*);
  auto pin = reinterpret_cast<Pin>(::dlsym(RTLD_DEFAULT, "pthread_setaffinity_np"));
  ASSERT_NE(pin, nullptr);
  int pinned = -1;
  cpu_set_t after;
  CPU_ZERO(&after);
  // On a thread of its own, so that a pin that did move it leaves the test's threads as they are.
  std::thread([&] {
    pinned = pin(::pthread_self(), sizeof one, &one);
    ::sched_getaffinity(0, sizeof after, &after);
  }).join();
  EXPECT_EQ(pinned, 0);
  EXPECT_TRUE(CPU_EQUAL(&after, &given))
      << CPU_COUNT(&after) << " of " << CPU_COUNT(&given) << " CPUs left";
}

}  // namespace
}  // namespace recorder::platform
