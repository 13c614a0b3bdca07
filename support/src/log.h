// Structured log events: the one logging facade every layer uses.
//
// An event has a level, a target (the module path of the code that logs it, such as
// "lumbra::runtime"), a message and named fields. Events go to the process-wide
// subscriber; with none installed they are dropped. The service shell installs the real
// subscriber (standard error, rolling JSON files); tests may install their own.
// Every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace support {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string n, I v) : name(std::move(n)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

struct LogEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

class LogSubscriber {
 public:
  virtual ~LogSubscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void event(const LogEvent& event) = 0;
};

// Replaces the process-wide subscriber (nullptr: events are dropped); returns the old one.
std::shared_ptr<LogSubscriber> set_log_subscriber(std::shared_ptr<LogSubscriber> subscriber);

// Installs `subscriber` only when none is installed; false (and nothing changed) otherwise.
bool install_log_subscriber(std::shared_ptr<LogSubscriber> subscriber);

bool log_enabled(Level level, std::string_view target);

void log_event(Level level, std::string_view target, std::string message,
               std::initializer_list<Field> fields = {});
void log_event(Level level, std::string_view target, std::string message,
               std::vector<Field> fields);

// Renders a field value the way the human-readable log shows it (strings unquoted).
std::string field_text(const FieldValue& value);

}  // namespace support
