#include "recorder/interruptions.h"

#include <pthread.h>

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
  auto interruptions = std::make_unique<Interruptions>(Key{}, std::move(signals),
                                                       std::move(*notice), std::move(*wake));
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
      if (display_) fds.push_back(display_->fd());
    }
    platform::wait_readable(fds, std::nullopt);
    wake_.clear();
    if (signals_) {
      while (auto signal = signals_->take()) on_signal(*signal);
    }
    {
      std::lock_guard lock(display_mutex_);
      if (display_ && display_->lost()) end_after_display_loss();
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

void Interruptions::end_after_display_loss() {
  const char* name = std::getenv("DISPLAY");
  support::log_event(support::Level::Error, kShellLogTarget, "X display connection lost; stopping",
                     {{"display", name != nullptr ? name : ""}});
  support::run_exit_cleanups();
  tolvar_logging::flush_logs_before_exit();
  const std::string report = display_lost_error().report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // libobs's threads and the main thread, which may be joining them, are left as they are.
  std::_Exit(1);
}

bool Interruptions::wait_readable(int fd) {
  for (;;) {
    if (signalled()) return false;
    const int fds[] = {fd, notice_.fd()};
    if (platform::wait_readable(fds, std::nullopt) == 0) return true;
  }
}

bool Interruptions::wait_for(std::chrono::milliseconds duration) {
  if (signalled()) return true;
  const int fds[] = {notice_.fd()};
  platform::wait_readable(fds, duration);
  return signalled();
}

support::Error Interruptions::display_lost_error() {
  return support::Error::msg("the X display connection was lost");
}

}  // namespace recorder
