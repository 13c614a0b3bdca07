// Finding and watching child processes with real processes: the end is read without reaping.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace recorder::platform {
namespace {

using namespace std::chrono_literals;

// Starts `sh -c script tag` as a child of this process.
pid_t spawn_shell(const std::string& script, const std::string& tag) {
  pid_t pid = 0;
  std::string sh = "/bin/sh", c = "-c", s = script, t = tag;
  char* argv[] = {sh.data(), c.data(), s.data(), t.data(), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  return pid;
}

// Waits (up to a minute) until `pid` has ended without reaping it.
void wait_until_ended(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

int reaped_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// Linux keeps a reaped child's status for its pidfd from 6.15 on.
bool kernel_keeps_reaped_status() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 15);
}

std::optional<ChildExit> after_reaping(ChildExit exit) {
  return kernel_keeps_reaped_status() ? std::optional(exit) : std::nullopt;
}

TEST(ChildProcessTest, FindsTheNewChildByItsCommandLineAndReadsItsEndWithoutReapingIt) {
  const auto before = child_process_ids();
  const pid_t other = spawn_shell("sleep 30", "another-child");
  const pid_t pid = spawn_shell("sleep 0.5; exit 7", "tolvar-test-tag-1");
  auto child = ChildProcess::find_new(before, "tolvar-test-tag-1");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->pid(), pid);
  EXPECT_EQ(child->ended(), std::nullopt);
  EXPECT_FALSE(ChildProcess::find_new(child_process_ids(), "tolvar-test-tag-1").has_value());
  wait_until_ended(pid);
  EXPECT_EQ(child->ended(), (ChildExit{false, 7}));
  // Whoever started it still reaps it, with its status.
  const int status = reaped_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  EXPECT_EQ(child->ended(), after_reaping(ChildExit{false, 7}));
  ::kill(other, SIGKILL);
  reaped_status(other);
}

TEST(ChildProcessTest, ANewChildThatHasEndedAlreadyIsFoundThoughItsCommandLineIsGone) {
  const auto before = child_process_ids();
  const pid_t pid = spawn_shell("exit 3", "tolvar-test-tag-2");
  wait_until_ended(pid);
  auto child = ChildProcess::find_new(before, "tolvar-test-tag-2");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->ended(), (ChildExit{false, 3}));
  reaped_status(pid);
}

TEST(ChildProcessTest, FindsAChildLookedForTheMomentItsStartReturns) {
  // The kernel sets a new program's arguments a moment after the start returns; a lookup in
  // that moment must still find the child.
  for (int i = 0; i < 200; ++i) {
    const auto before = child_process_ids();
    const std::string tag = "tolvar-test-quick-" + std::to_string(i);
    const pid_t pid = spawn_shell("sleep 30", tag);
    auto child = ChildProcess::find_new(before, tag);
    ::kill(pid, SIGKILL);
    reaped_status(pid);
    ASSERT_TRUE(child.has_value()) << "start " << i;
    EXPECT_EQ(child->pid(), pid);
  }
}

TEST(ChildExitWatchTest, ReportsTheEndOnceAndADroppedWatchEndsAtOnce) {
  struct Case {
    const char* script;
    bool kill;
    ChildExit expected;
  };
  for (const auto& c :
       {Case{"sleep 0.2; exit 5", false, {false, 5}}, Case{"sleep 30", true, {true, SIGKILL}}}) {
    const auto before = child_process_ids();
    const pid_t pid = spawn_shell(c.script, "tolvar-test-watch");
    auto child = ChildProcess::find_new(before, "tolvar-test-watch");
    ASSERT_TRUE(child.has_value());
    auto watch = ChildExitWatch::spawn(std::move(*child));
    ASSERT_TRUE(watch) << watch.error().to_string();
    EXPECT_EQ(watch->ends().recv_for(50ms).error(), support::RecvError::Timeout);
    if (c.kill) ::kill(pid, SIGKILL);
    auto end = watch->ends().recv_for(60s);
    ASSERT_TRUE(end.has_value()) << c.script;
    EXPECT_EQ(end->exit, c.expected) << c.script;
    EXPECT_FALSE(watch->ends().recv_for(1s).has_value());
    reaped_status(pid);
  }

  const auto before = child_process_ids();
  const pid_t pid = spawn_shell("sleep 30", "tolvar-test-dropped");
  auto child = ChildProcess::find_new(before, "tolvar-test-dropped");
  ASSERT_TRUE(child.has_value());
  auto watch = ChildExitWatch::spawn(std::move(*child));
  ASSERT_TRUE(watch);
  const auto dropped_at = std::chrono::steady_clock::now();
  { auto gone = std::move(*watch); }
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 5s);
  ::kill(pid, SIGKILL);
  reaped_status(pid);
}

// libobs waits for the muxer's shell in its stop (pclose) before the watch thread can look:
// the watch still reports how it ended, wherever the kernel keeps the status.
TEST(ChildExitWatchTest, ReportsTheEndOfAChildItsStarterWasAlreadyWaitingFor) {
  for (int round = 0; round < 20; ++round) {
    const auto before = child_process_ids();
    const pid_t pid = spawn_shell("sleep 30", "tolvar-test-reaped");
    auto child = ChildProcess::find_new(before, "tolvar-test-reaped");
    ASSERT_TRUE(child.has_value());
    auto watch = ChildExitWatch::spawn(std::move(*child));
    ASSERT_TRUE(watch);
    int status = 0;
    std::thread starter([&] { status = reaped_status(pid); });
    std::this_thread::sleep_for(10ms);
    ::kill(pid, SIGKILL);
    auto end = watch->ends().recv_for(60s);
    starter.join();
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(end.has_value()) << "round " << round;
    EXPECT_EQ(end->exit, after_reaping(ChildExit{true, SIGKILL})) << "round " << round;
  }
}

// The children of `parent` now (procfs).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    if (std::stol(text.substr(close + 4)) == parent) children.push_back(std::stoi(name));
  }
  return children;
}

bool gone_or_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || text[close + 2] == 'Z';
}

// A muxer that hangs keeps libobs's stop waiting for its shell: ending the watched shell
// ends the program it runs too.
TEST(ChildExitWatchTest, KillTreeEndsTheChildAndWhatItRuns) {
  const auto before = child_process_ids();
  // As libobs's shell runs the muxer: in the foreground, as a child of its own.
  const pid_t pid = spawn_shell("sleep 30", "tolvar-test-tree");
  auto child = ChildProcess::find_new(before, "tolvar-test-tree");
  ASSERT_TRUE(child.has_value());
  auto watch = ChildExitWatch::spawn(std::move(*child));
  ASSERT_TRUE(watch);
  std::vector<pid_t> runs;
  for (int i = 0; i < 1000 && runs.empty(); ++i) {
    runs = children_of(pid);
    if (runs.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(watch->kill_tree());
  auto end = watch->ends().recv_for(60s);
  ASSERT_TRUE(end.has_value() && end->exit.has_value());
  // The shell is killed, or ends first with the status of the program killed under it.
  EXPECT_TRUE(*end->exit == (ChildExit{true, SIGKILL}) || *end->exit == (ChildExit{false, 137}))
      << end->exit->killed << " " << end->exit->code;
  reaped_status(pid);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = gone_or_ended(runs.front());
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the program the shell ran still runs";
  EXPECT_FALSE(watch->kill_tree());
}

// Whether a program started as libobs starts the muxer (popen) holds descriptor `fd`.
bool child_holds(int fd) {
  const std::string command = "test -e /proc/self/fd/" + std::to_string(fd);
  FILE* shell = ::popen(command.c_str(), "w");
  if (shell == nullptr) {
    ADD_FAILURE() << "popen failed";
    return false;
  }
  const int status = ::pclose(shell);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(KeepDescriptorsFromChildren, ADescriptorOpenedWithoutTheFlagReachesNoLaterChild) {
  struct Pipe {
    int ends[2] = {-1, -1};
    ~Pipe() {
      for (int fd : ends)
        if (fd >= 0) ::close(fd);
    }
  } pipe;
  // As libcurl's socket pair and the IPC sockets were opened.
  ASSERT_EQ(::pipe(pipe.ends), 0);
  EXPECT_TRUE(child_holds(pipe.ends[1])) << "the fixture shows nothing";
  keep_descriptors_from_children();
  EXPECT_FALSE(child_holds(pipe.ends[0]));
  EXPECT_FALSE(child_holds(pipe.ends[1]));
  // The standard streams are the child's to share.
  EXPECT_TRUE(child_holds(STDERR_FILENO));
}

}  // namespace
}  // namespace recorder::platform
