#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/panic.h"

namespace recorder::platform {
namespace {

constexpr std::string_view kWatchFailure = "failed to watch the muxer process";

// waitid's P_PIDFD (Linux 5.4); older C headers do not name it.
constexpr auto kIdPidfd = static_cast<idtype_t>(3);

// PIDFD_GET_INFO (Linux 6.15), in its first layout: a pidfd that was open when its process
// ended keeps the process's wait status after whoever reaped it. Debian 12's headers lack it.
struct PidfdInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupid = 0;
  std::uint32_t ids[11] = {};  // pid, tgid, ppid and the eight credential ids
  std::int32_t exit_code = 0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr std::uint64_t kPidfdInfoExit = 1u << 3;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

// libobs's reaping and the kernel's recording of the status for the pidfd are two steps: a
// pidfd read between them has no status yet (for microseconds; given up after this long).
constexpr auto kReapedStatusWait = std::chrono::milliseconds(200);

std::optional<ChildExit> exit_from_status(int status) {
  if (WIFEXITED(status)) return ChildExit{false, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ChildExit{true, WTERMSIG(status)};
  return std::nullopt;
}

// The status a reaped child left with its pidfd; none where the kernel keeps none (before
// 6.15).
std::optional<ChildExit> reaped_exit(int pidfd) {
  const auto give_up = std::chrono::steady_clock::now() + kReapedStatusWait;
  for (;;) {
    PidfdInfo info;
    info.mask = kPidfdInfoExit;
    if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0) return std::nullopt;
    if ((info.mask & kPidfdInfoExit) != 0) return exit_from_status(info.exit_code);
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A process that ends while its file is read fails the read (ESRCH), which libstdc++'s file
// buffer throws (seen in a test run beside others that start and end processes): it reads
// as a process that is gone, never as an exception out of the muxer's watch or its kill.
std::string read_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::exception&) {
    return {};
  }
}

struct ProcStat {
  char state = '?';
  pid_t parent = 0;
};

// The state and parent of /proc/PID/stat, read after the command name (which may hold
// spaces and parentheses); nullopt for a process that is gone.
std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcStat stat;
  stat.state = text[close + 2];
  try {
    stat.parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return stat;
}

std::string read_command_line(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/cmdline");
}

bool command_line_holds(pid_t pid, std::string_view argument) {
  return read_command_line(pid).find(argument) != std::string::npos;
}

bool ended_child(pid_t pid) {
  auto stat = proc_stat(pid);
  return stat && stat->parent == ::getpid() && stat->state == 'Z';
}

support::UniqueFd open_pidfd(pid_t pid) {
  return support::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Waits until the child ends (true) or the watch is dropped (false).
bool wait_for_end(int pidfd, int wake) {
  pollfd entries[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (entries[1].revents != 0) return false;
    if (entries[0].revents != 0) return true;
  }
}

// The processes whose parent is `parent` now.
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (auto stat = proc_stat(pid); stat && stat->parent == parent) children.insert(pid);
  }
  return children;
}

}  // namespace

std::set<pid_t> child_process_ids() {
  return children_of(::getpid());
}

std::optional<ChildProcess> ChildProcess::find_new(const std::set<pid_t>& before,
                                                   std::string_view argument) {
  // popen returns once the child has swapped in its new program, but the kernel sets the new
  // program's arguments a moment later: until then /proc/PID/cmdline reads empty. Such a
  // child is looked at again, for up to a second.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    bool unexecuted = false;
    std::vector<pid_t> ended;
    for (pid_t pid : child_process_ids()) {
      if (before.contains(pid)) continue;
      if (ended_child(pid)) ended.push_back(pid);
      const std::string command_line = read_command_line(pid);
      if (command_line.empty() && !ended_child(pid)) unexecuted = true;
      if (command_line.find(argument) == std::string::npos) continue;
      auto pidfd = open_pidfd(pid);
      // Checked again once the pidfd holds the process: the id cannot have passed to another.
      if (pidfd.valid() && (command_line_holds(pid, argument) || ended_child(pid))) {
        return ChildProcess(pid, std::move(pidfd));
      }
    }
    if (unexecuted && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // A child whose command line is gone has ended: it is the one only when it is alone.
    if (ended.size() != 1) return std::nullopt;
    auto pidfd = open_pidfd(ended.front());
    if (!pidfd.valid() || !ended_child(ended.front())) return std::nullopt;
    return ChildProcess(ended.front(), std::move(pidfd));
  }
}

void keep_descriptors_from_children() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::stoi(name);
    if (fd <= STDERR_FILENO) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::optional<ChildExit> ChildProcess::ended() const {
  siginfo_t info{};
  if (::waitid(kIdPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) !=
      0) {
    // libobs reaps the muxer's shell in its own stop, most often before this thread runs
    // (measured: 2 of 3 drains whose muxer was killed).
    return errno == ECHILD ? reaped_exit(pidfd_.get()) : std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ChildExit{false, info.si_status};
  return ChildExit{true, info.si_status};
}

std::expected<ChildExitWatch, support::Error> ChildExitWatch::spawn(ChildProcess child) {
  const pid_t pid = child.pid();
  support::UniqueFd signal_fd(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
  if (!signal_fd.valid())
    return std::unexpected(support::Error::os(errno).context(std::string(kWatchFailure)));
  support::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid())
    return std::unexpected(support::Error::os(errno).context(std::string(kWatchFailure)));
  auto [sender, receiver] = support::bounded<ChildEnd>(1);
  try {
    std::thread thread(
        [child = std::move(child), wake = wake.get(), sender = std::move(sender)]() mutable {
          // Linux keeps 15 bytes of a thread name.
          ::pthread_setname_np(::pthread_self(), "tolvar-muxwatch");
          try {
            if (wait_for_end(child.pidfd(), wake)) (void)sender.try_send(ChildEnd{child.ended()});
          } catch (...) {
            support::report_current_exception();
          }
        });
    return ChildExitWatch(pid, std::move(signal_fd), std::move(wake), std::move(thread),
                          std::move(receiver));
  } catch (const std::system_error& error) {
    return std::unexpected(
        support::Error::os(error.code().value()).context(std::string(kWatchFailure)));
  }
}

ChildExitWatch::~ChildExitWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

bool ChildExitWatch::kill_tree() const {
  bool killed = false;
  for (pid_t pid : children_of(pid_)) {
    if (::kill(pid, SIGKILL) == 0) killed = true;
  }
  // The shell ends by itself once its program is killed, at times before it is signalled.
  return ::syscall(SYS_pidfd_send_signal, signal_fd_.get(), SIGKILL, nullptr, 0) == 0 || killed;
}

}  // namespace recorder::platform
