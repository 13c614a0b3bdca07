// The transport's error: what a serve loop ends with, and how a session's error is logged.
#pragma once

#include <string>

#include "support/error_chain.h"

namespace tolvar_transport {

enum class TransportErrorKind {
  Serialize,    // the JSON writer refused a server message
  Deserialize,  // a line is not a client message
  Accept,       // waiting for a client failed
  Connection,   // a session ended with an I/O error
};

class TransportError {
 public:
  TransportError(TransportErrorKind kind, std::string cause)
      : kind_(kind), cause_(std::move(cause)) {}

  TransportErrorKind kind() const { return kind_; }
  // The carried error's own text.
  const std::string& cause() const { return cause_; }
  // "serialization failed: ", "deserialization failed: ", "accept failed: " or
  // "connection I/O failed: ", followed by the cause's text.
  std::string text() const;
  // As an error chain: this error over its cause.
  support::Error to_error() const;

 private:
  TransportErrorKind kind_;
  std::string cause_;
};

}  // namespace tolvar_transport
