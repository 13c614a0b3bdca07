#include "platform/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <vector>

namespace recorder::platform {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string_view signal_name(std::uint32_t signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace

std::expected<StopSignals, support::Error> StopSignals::open() {
  const sigset_t set = stop_set();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(support::Error::os(errno).context("failed to open a signalfd"));
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  StopSignals signals(fd);
  // Setting the action to "ignore" discards a pending signal even while it is blocked, and a
  // launcher may start us with these blocked so that none is lost while the program loads:
  // the ones pending now are taken and sent again once ignored. A blocked signal is queued
  // whatever its action (see stop_signals.h).
  std::vector<int> pending;
  while (auto taken = signals.take()) pending.push_back(taken->number);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGHUP, &ignore, nullptr);
  for (int number : pending) ::kill(::getpid(), number);
  return signals;
}

std::optional<StopSignals::Taken> StopSignals::take() {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_.get(), &info, sizeof(info));
    if (n == static_cast<ssize_t>(sizeof(info))) {
      return Taken{static_cast<int>(info.ssi_signo), signal_name(info.ssi_signo)};
    }
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::expected<Notice, support::Error> Notice::open() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(support::Error::os(errno).context("failed to open an eventfd"));
  }
  return Notice(fd);
}

void Notice::raise() {
  const std::uint64_t one = 1;
  // Only a counter at its limit refuses, and that counter is readable already.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof(one));
}

void Notice::clear() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof(count));
}

void end_process_by_signal(int number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(number, &default_action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(number);
  ::_exit(128 + number);  // not reached: the default action of every stop signal ends us
}

std::optional<std::size_t> wait_readable(std::span<const int> fds,
                                         std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> entries;
  for (int fd : fds) entries.push_back(pollfd{fd, POLLIN, 0});
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // poll takes an int: a longer wait is cut into steps.
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 24 * 60 * 60 * 1000));
    }
    const int n = ::poll(entries.data(), entries.size(), wait_ms);
    if (n > 0) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].revents != 0) return i;
      }
    }
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n == 0 && deadline && Clock::now() >= *deadline) return std::nullopt;
    // EINTR and a step of a long wait run on.
  }
}

}  // namespace recorder::platform
