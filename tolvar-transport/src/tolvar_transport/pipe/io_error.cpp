/*
 * Builds each kind of IoError. from_error_code sends codes of the system, generic and Asio system
 * categories through from_os, so they keep their errno and the OS text; a code of any other
 * category becomes Other with only the code's message.
 */
#include "tolvar_transport/pipe/io_error.h"

#include <asio/error.hpp>

#include "support/error_chain.h"

namespace tolvar_transport {

IoError IoError::from_os(int code) {
  return IoError(IoErrorKind::Os, code, support::os_error_text(code));
}

IoError IoError::from_error_code(const std::error_code& code) {
  // Asio reports errno values in a category of its own.
  if (code.category() == std::system_category() || code.category() == std::generic_category() ||
      code.category() == asio::error::get_system_category()) {
    return from_os(code.value());
  }
  return other(code.message());
}

IoError IoError::invalid_data(std::string message) {
  return IoError(IoErrorKind::InvalidData, std::nullopt, std::move(message));
}

// The text is fixed and no OS code is kept.
IoError IoError::write_zero() {
  return IoError(IoErrorKind::WriteZero, std::nullopt, "failed to write whole buffer");
}

IoError IoError::other(std::string message) {
  return IoError(IoErrorKind::Other, std::nullopt, std::move(message));
}

}  // namespace tolvar_transport
