#include "tolvar_logging/libobs_bridge.h"

namespace tolvar_logging {

namespace {
constexpr std::string_view kTarget = "libobs";
}

support::Level libobs_event_level(int level) {
  if (level == 100) {
    return support::Level::Error;
  }
  if (level == 300) {
    return support::Level::Info;
  }
  if (level > 300) {
    return support::Level::Debug;
  }
  return support::Level::Warn;
}

void forward_libobs_line(int level, std::string_view message) {
  const auto event_level = libobs_event_level(level);
  // libobs logs hundreds of INFO/DEBUG lines at start-up; the default filter drops them,
  // so check before copying.
  if (!support::log_enabled(event_level, kTarget)) {
    return;
  }
  support::log_event(event_level, kTarget, std::string(message));
}

void ObsTracingLogger::log(std::int32_t level, std::string message) const {
  const auto event_level = libobs_event_level(level);
  if (support::log_enabled(event_level, kTarget)) {
    support::log_event(event_level, kTarget, std::move(message));
  }
}

}  // namespace tolvar_logging
