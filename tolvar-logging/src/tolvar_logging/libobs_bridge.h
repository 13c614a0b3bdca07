// libobs's own log lines as log events with target "libobs".
//
// The OBS layer calls the bridge for each line libobs logs (already formatted), on
// whatever thread libobs logs from; the start-up code connects the two. Never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log.h"

namespace tolvar_logging {

// libobs's LOG_ERROR (100) is ERROR, LOG_INFO (300) INFO, anything above 300 (LOG_DEBUG is
// 400) DEBUG, and every other number (LOG_WARNING is 200) WARN.
support::Level libobs_event_level(int level);

// Logs `message` unchanged (no trimming, no splitting, no fields) with target "libobs".
// Lines the filter drops are not copied.
void forward_libobs_line(int level, std::string_view message);

// The log sink handed to the OBS context: a stateless forwarder to `forward_libobs_line`.
class ObsTracingLogger {
 public:
  void log(std::int32_t level, std::string message) const;
  static constexpr std::string_view kDebugName = "ObsTracingLogger";
};

}  // namespace tolvar_logging
