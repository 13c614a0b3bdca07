// The endpoint's one error value: a failed OS call, or a framing failure that the transport
// reports the way the OS would (invalid data, a write that took no bytes).
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace tolvar_transport {

enum class IoErrorKind {
  Os,           // a failed system call; the errno is kept
  InvalidData,  // bytes that are not UTF-8, or a line that is not a message
  WriteZero,    // a write accepted no bytes
  Other,
};

class IoError {
 public:
  // "<system message> (os error N)".
  static IoError from_os(int code);
  // Errors of the system category keep their errno; others keep their text.
  static IoError from_error_code(const std::error_code& code);
  static IoError invalid_data(std::string message);
  static IoError write_zero();
  static IoError other(std::string message);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  // The text a log or a client sees.
  const std::string& message() const { return message_; }

 private:
  IoError(IoErrorKind kind, std::optional<int> os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

}  // namespace tolvar_transport
