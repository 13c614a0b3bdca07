// For tests: a log subscriber that keeps every event it is given, and a guard that installs
// one for its lifetime.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"

namespace support {

class LogCapture final : public LogSubscriber {
 public:
  // Which events to take; none takes every event.
  using Filter = std::function<bool(Level, std::string_view target)>;

  explicit LogCapture(Filter filter = {}) : filter_(std::move(filter)) {}

  // Takes the events at `level` and the more severe ones.
  static Filter up_to(Level level) {
    return [level](Level event_level, std::string_view) { return event_level <= level; };
  }

  bool enabled(Level level, std::string_view target) const override {
    return !filter_ || filter_(level, target);
  }
  void event(const LogEvent& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }

  std::vector<LogEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<LogEvent> with_message(std::string_view message) const {
    std::vector<LogEvent> found;
    for (auto& e : events()) {
      if (e.message == message) found.push_back(std::move(e));
    }
    return found;
  }
  std::optional<LogEvent> find(std::string_view message) const {
    auto found = with_message(message);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
  }
  std::size_t count(std::string_view message) const { return with_message(message).size(); }

 private:
  Filter filter_;
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;  // guarded by mutex_
};

// Installs a LogCapture for its lifetime, then puts back the subscriber it replaced.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogCapture::Filter filter = {})
      : capture_(std::make_shared<LogCapture>(std::move(filter))),
        previous_(set_log_subscriber(capture_)) {}
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture() { set_log_subscriber(previous_); }

  LogCapture& operator*() const { return *capture_; }
  LogCapture* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<LogSubscriber> previous_;
};

}  // namespace support
