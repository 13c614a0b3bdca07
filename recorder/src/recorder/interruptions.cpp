#include "recorder/interruptions.h"

#include <cstdlib>

#include "log.h"
#include "recorder/startup.h"

namespace recorder {

void Interruptions::watch_display() {
  auto watch = platform::DisplayWatch::open();
  if (!watch) {
    support::log_event(support::Level::Warn, kShellLogTarget,
                       "cannot watch the X display; its loss will go unnoticed",
                       {{"error", watch.error().to_string()}});
    return;
  }
  display_.emplace(std::move(*watch));
}

std::vector<int> Interruptions::descriptors() const {
  std::vector<int> fds;
  if (seen_) return fds;
  if (signals_) fds.push_back(signals_->fd());
  if (display_) fds.push_back(display_->fd());
  return fds;
}

std::optional<Interruptions::Kind> Interruptions::check() {
  if (seen_) return seen_;
  if (signals_) {
    if (auto signal = signals_->take()) {
      support::log_event(support::Level::Info, kShellLogTarget, "signal received; stopping",
                         {{"signal", *signal}});
      signals_->let_next_signal_end_the_process();
      seen_ = Kind::Signal;
      return seen_;
    }
  }
  if (display_ && display_->lost()) {
    const char* name = std::getenv("DISPLAY");
    support::log_event(support::Level::Error, kShellLogTarget,
                       "X display connection lost; stopping",
                       {{"display", name != nullptr ? name : ""}});
    seen_ = Kind::DisplayLost;
    if (signals_) signals_->let_next_signal_end_the_process();
  }
  return seen_;
}

bool Interruptions::wait_readable(int fd) {
  for (;;) {
    std::vector<int> fds{fd};
    for (int other : descriptors()) fds.push_back(other);
    if (platform::wait_readable(fds, std::nullopt) == 0) return true;
    if (check()) return false;
  }
}

std::optional<Interruptions::Kind> Interruptions::wait_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!platform::wait_readable(descriptors(), left)) return std::nullopt;
    if (auto kind = check()) return kind;
  }
}

support::Error Interruptions::display_lost_error() {
  return support::Error::msg("the X display connection was lost");
}

}  // namespace recorder
