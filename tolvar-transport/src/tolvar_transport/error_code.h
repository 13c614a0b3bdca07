// How a failed request is classified for the client, and the failures of probing the
// machine for capabilities. Both take part in support::Error chains as typed layers.
#pragma once

#include <string>
#include <string_view>

#include "support/error_chain.h"
#include "tolvar_transport/json/codec.h"

namespace tolvar_transport {

enum class ErrorCode {
  BadRequest,    // the request's content is unacceptable
  Conflict,      // a settings revision that does not match the stored one
  InvalidState,  // not allowed in the recorder's present state
  Internal,      // every other failure, and the code of a failure that carries none
  Unsupported,   // an output the installed libobs cannot provide
};

// "error code: " followed by the debug name, e.g. "error code: InvalidState".
std::string error_code_display(ErrorCode code);

// The layer an error code adds to an error chain; its text is the code's display text.
class ErrorCodeLayer : public support::ErrorLayer {
 public:
  explicit ErrorCodeLayer(ErrorCode code) : code_(code) {}
  ErrorCode code() const { return code_; }
  std::string text() const override { return error_code_display(code_); }

 private:
  ErrorCode code_;
};

// `err` with `code` as its new outermost layer.
support::Error with_error_code(support::Error err, ErrorCode code);
// The outermost code in the chain, or Internal when it carries none.
ErrorCode error_code_of(const support::Error& err);

// Failures of probing the machine and assembling the capabilities. The display text is the
// variant's own sentence; the cause (for all but NoMonitors) is the next layer of the chain.
enum class CapabilityErrorKind {
  Monitors,
  NoMonitors,
  DisplayAdapters,
  PreferredAdapter,
  VideoEncoders,
  AudioEncoders,
  ApplicationAudio,  // its cause is the OBS layer error
};

std::string_view capability_error_display(CapabilityErrorKind kind);

class CapabilityError : public support::ErrorLayer {
 public:
  explicit CapabilityError(CapabilityErrorKind kind) : kind_(kind) {}
  CapabilityErrorKind kind() const { return kind_; }
  std::string text() const override { return std::string(capability_error_display(kind_)); }

 private:
  CapabilityErrorKind kind_;
};

// A capability failure over its cause; NoMonitors has no cause.
support::Error capability_error(CapabilityErrorKind kind, support::Error cause);
support::Error no_monitors_error();

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<ErrorCode> {
  static constexpr auto desc = external_enum<ErrorCode>(
      "ErrorCode", {"bad_request", "conflict", "invalid_state", "internal", "unsupported"});
};

}  // namespace tolvar_transport::json
