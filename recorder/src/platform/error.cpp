#include "platform/error.h"

#include <fmt/format.h>

#include <cstring>

namespace recorder::platform {

std::string PlatformError::to_string() const {
  return fmt::format("{}", fmt::join(messages_, ": "));
}

std::string os_error_text(int errno_value) {
  // strerror_r's GNU form may return a static text instead of filling the buffer.
  char buffer[256] = {};
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

PlatformError os_error(int errno_value) {
  return PlatformError(os_error_text(errno_value));
}

}  // namespace recorder::platform
