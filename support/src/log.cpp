/*
 * Keeps one process-wide log subscriber in an atomic shared_ptr and routes events to it.
 * set_log_subscriber swaps it unconditionally and install_log_subscriber fills the slot only while
 * it is empty. log_event loads a copy, asks it whether the level and target are enabled, and only
 * then builds the event.
 */
#include "log.h"

#include <atomic>
#include <fmt/format.h>

namespace support {
namespace {

// Copied out under the atomic so an event in flight keeps its subscriber alive while the
// shell swaps in another one.
std::atomic<std::shared_ptr<LogSubscriber>>& current() {
  static std::atomic<std::shared_ptr<LogSubscriber>> subscriber;
  return subscriber;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators.
  return "TRACE";
}

std::shared_ptr<LogSubscriber> set_log_subscriber(std::shared_ptr<LogSubscriber> subscriber) {
  return current().exchange(std::move(subscriber));
}

bool install_log_subscriber(std::shared_ptr<LogSubscriber> subscriber) {
  std::shared_ptr<LogSubscriber> none;
  // The expected value is null, so the exchange succeeds only on an empty slot. On failure `none`
  // receives the current subscriber and is discarded.
  return current().compare_exchange_strong(none, std::move(subscriber));
}

bool log_enabled(Level level, std::string_view target) {
  auto subscriber = current().load();
  return subscriber && subscriber->enabled(level, target);
}

void log_event(Level level, std::string_view target, std::string message,
               std::vector<Field> fields) {
  auto subscriber = current().load();
  // With no subscriber, or one that rejects this level and target, no LogEvent is built and the
  // message and fields are dropped.
  if (!subscriber || !subscriber->enabled(level, target)) {
    return;
  }
  subscriber->event(LogEvent{level, std::string(target), std::move(message), std::move(fields)});
}

void log_event(Level level, std::string_view target, std::string message,
               std::initializer_list<Field> fields) {
  log_event(level, target, std::move(message), std::vector<Field>(fields));
}

std::string field_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          // Integers and doubles fall to fmt's default formatting, so the int64 value -3 renders
          // as "-3".
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace support
