#include "platform/process.h"

#include <fmt/format.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <thread>

#include "log.h"
#include "support/unique_fd.h"

// See process.h: the libraries' pins keep the thread where it runs. The C library's
// declaration is the one this defines, so the libraries that import it bind to this one.
extern "C" int pthread_setaffinity_np(pthread_t, std::size_t, const cpu_set_t*) noexcept {
  return 0;
}

namespace recorder::platform {
namespace {

constexpr const char* kLogTarget = "tolvar_recorder::platform::windows";

// Waits until `fd` is readable; false when the wait itself failed.
bool wait_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&entry, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void enable_per_monitor_dpi_awareness() {}

bool is_process_elevated() {
  return ::geteuid() == 0;
}

void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::expected<void, support::Error> give_up_realtime_scheduling() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return std::unexpected(support::Error::os(errno));
  }
  constexpr unsigned word = CAP_SYS_NICE / 32;
  constexpr std::uint32_t bit = 1u << (CAP_SYS_NICE % 32);
  if (((data[word].effective | data[word].permitted | data[word].inheritable) & bit) == 0) {
    return {};
  }
  data[word].effective &= ~bit;
  data[word].permitted &= ~bit;
  data[word].inheritable &= ~bit;
  if (::syscall(SYS_capset, &header, data) != 0) {
    return std::unexpected(support::Error::os(errno));
  }
  return {};
}

void wait_for_parent_exit(std::uint32_t pid) {
  // A pidfd turns readable when its process ends, without the race of polling /proc/PID
  // (which another process may take over once the pid is reused).
  support::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd.valid()) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "could not open the parent process; treating it as exited",
                       {{"parent_pid", pid}, {"error", support::os_error_text(errno)}});
    return;
  }
  if (!wait_readable(pidfd.get())) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "WaitForSingleObject on the parent failed; treating it as exited",
                       {{"parent_pid", pid}});
  }
}

std::expected<ParentExitReceiver, support::Error> spawn_parent_watch(std::uint32_t pid) {
  auto [sender, receiver] = support::oneshot<std::monostate>();
  try {
    std::thread watch([pid, sender = std::move(sender)]() mutable {
      ::pthread_setname_np(::pthread_self(), "parent-watch");
      wait_for_parent_exit(pid);
      [[maybe_unused]] auto sent = sender.send(std::monostate{});
    });
    watch.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(support::Error::msg(fmt::format(
        "failed to spawn the parent-watch thread: {}", support::os_error_text(e.code().value()))));
  }
  return std::move(receiver);
}

}  // namespace recorder::platform
