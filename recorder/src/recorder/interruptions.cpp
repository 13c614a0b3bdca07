#include "recorder/interruptions.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "log.h"
#include "recorder/startup.h"
#include "support/exit_cleanup.h"
#include "tolvar_logging/logging.h"

namespace recorder {

std::expected<std::unique_ptr<Interruptions>, support::Error> Interruptions::start(
    std::optional<platform::StopSignals> signals) {
  auto notice = platform::Notice::open();
  if (!notice) return std::unexpected(notice.error());
  auto wake = platform::Notice::open();
  if (!wake) return std::unexpected(wake.error());
  auto libobs_notice = platform::Notice::open();
  if (!libobs_notice) return std::unexpected(libobs_notice.error());
  auto interruptions = std::make_unique<Interruptions>(
      Key{}, std::move(signals), std::move(*notice), std::move(*wake), std::move(*libobs_notice));
  try {
    interruptions->thread_ = std::thread([raw = interruptions.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(support::Error::os(error.code().value())
                               .context("failed to spawn the tolvar-interrupt thread"));
  }
  return interruptions;
}

Interruptions::~Interruptions() {
  if (!thread_.joinable()) return;
  quit_.store(true);
  wake_.raise();
  thread_.join();
}

void Interruptions::watch_display(bool warn) {
  std::lock_guard lock(display_mutex_);
  if (display_) return;
  auto watch = platform::DisplayWatch::open();
  if (!watch) {
    if (warn) {
      support::log_event(support::Level::Warn, kShellLogTarget,
                         "cannot watch the X display; its loss will go unnoticed",
                         {{"error", watch.error().to_string()}});
    }
    return;
  }
  display_.emplace(std::move(*watch));
  wake_.raise();
}

void Interruptions::run() {
  ::pthread_setname_np(::pthread_self(), "tolvar-interrupt");
  for (;;) {
    std::vector<int> fds{wake_.fd()};
    if (signals_) fds.push_back(signals_->fd());
    {
      std::lock_guard lock(display_mutex_);
      if (display_) {
        fds.push_back(display_->fd());
        fds.push_back(display_->alarm_fd());
      }
    }
    platform::wait_readable(fds, until_libobs_grace_ends());
    wake_.clear();
    if (signals_) {
      while (auto signal = signals_->take()) on_signal(*signal);
    }
    if (display_lost()) end_after_display_loss();
    if (auto left = until_libobs_grace_ends(); left && left->count() == 0) {
      support::log_event(support::Level::Error, kShellLogTarget,
                         "the client was not told in time that libobs stopped answering; ending");
      end_after_libobs_stopped();
    }
    if (quit_.load()) return;
  }
}

void Interruptions::on_signal(const platform::StopSignals::Taken& signal) {
  // Set before signalled_, so that whoever sees signalled() also sees the number.
  int none = 0;
  first_signal_.compare_exchange_strong(none, signal.number);
  // The user insists: a drain or a shut-down that takes its time is not waited for, only
  // the socket and the private folders are removed.
  if (signalled_.exchange(true)) {
    support::run_exit_cleanups();
    platform::end_process_by_signal(signal.number);
  }
  support::log_event(
      support::Level::Info, kShellLogTarget,
      stopping_.load() ? "signal received while already stopping" : "signal received; stopping",
      {{"signal", signal.name}});
  notice_.raise();
}

namespace {

// The end of a process whose libobs threads can no longer be joined: the socket and the
// private folders go, the logs are flushed, the error is reported and the process ends with
// code 1. libobs's threads and the main thread, which may be joining them, are left as they
// are.
[[noreturn]] void end_at_once(const support::Error& error) {
  // One ending, whichever thread gets here first (the display lost while libobs's silence is
  // being reported); the other leaves the process to it.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  support::run_exit_cleanups();
  tolvar_logging::flush_logs_before_exit();
  const std::string report = error.report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

// How long the client is given to hear the failed request and the recording's completion
// once libobs stopped answering; they take moments, but the process must end even if the
// main thread is held up.
constexpr std::chrono::seconds kLibobsStoppedGrace{3};

// How long a display that libobs's silence may come from is given to answer a round trip:
// a server that is there answers within moments, also on a loaded machine.
constexpr std::chrono::seconds kDisplayAnswerBound{5};

}  // namespace

void Interruptions::end_after_display_loss() {
  const char* name = std::getenv("DISPLAY");
  support::log_event(support::Level::Error, kShellLogTarget, "X display connection lost; stopping",
                     {{"display", name != nullptr ? name : ""}});
  end_at_once(display_lost_error());
}

bool Interruptions::display_lost() {
  std::lock_guard lock(display_mutex_);
  return display_ && display_->lost();
}

bool Interruptions::display_answers(std::chrono::milliseconds bound) {
  std::lock_guard lock(display_mutex_);
  return !display_ || display_->answers_within(bound);
}

void Interruptions::libobs_stopped_answering(support::Error error) {
  {
    std::lock_guard lock(libobs_mutex_);
    if (libobs_error_) return;
    libobs_error_ = std::move(error);
    libobs_grace_end_ = std::chrono::steady_clock::now() + kLibobsStoppedGrace;
  }
  support::log_event(support::Level::Error, kShellLogTarget, "libobs stopped answering; stopping");
  libobs_stopped_.store(true);
  libobs_notice_.raise();
  wake_.raise();
}

std::optional<std::chrono::milliseconds> Interruptions::until_libobs_grace_ends() const {
  std::lock_guard lock(libobs_mutex_);
  if (!libobs_grace_end_) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*libobs_grace_end_ -
                                                           std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void Interruptions::end_after_libobs_stopped(std::optional<support::Error> error) {
  // A lost display silences libobs too: the loss is the cause to report. So does a server that
  // holds its connections open without answering, as a server killed on a loaded machine may
  // for tens of seconds: libobs's threads wait on it, and its connections close only later.
  if (display_lost()) end_after_display_loss();
  if (!display_answers(kDisplayAnswerBound)) {
    support::log_event(support::Level::Error, kShellLogTarget,
                       "the X display does not answer either; taking it as lost");
    end_after_display_loss();
  }
  if (!error) {
    std::lock_guard lock(libobs_mutex_);
    error = libobs_error_;
  }
  end_at_once(error ? *error : support::Error::msg("libobs stopped answering"));
}

bool Interruptions::wait_readable(int fd) {
  for (;;) {
    if (signalled()) return false;
    const int fds[] = {fd, notice_.fd()};
    if (platform::wait_readable(fds, std::nullopt) == 0) return true;
  }
}

bool Interruptions::wait_for(std::chrono::milliseconds duration) {
  if (signalled() || libobs_stopped()) return true;
  const int fds[] = {notice_.fd(), libobs_notice_.fd()};
  platform::wait_readable(fds, duration);
  return signalled() || libobs_stopped();
}

support::Error Interruptions::display_lost_error() {
  return support::Error::msg("the X display connection was lost");
}

}  // namespace recorder
