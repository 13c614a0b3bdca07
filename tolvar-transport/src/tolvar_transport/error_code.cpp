/*
 * Builds the text and chain layers declared in error_code.h. An ErrorCode is attached as the
 * outermost layer of a support::Error and read back from it, with Internal as the fallback. A
 * capability failure becomes a CapabilityError layer over its cause, or a lone layer when no
 * monitors were found.
 */
#include "tolvar_transport/error_code.h"

namespace tolvar_transport {

std::string error_code_display(ErrorCode code) {
  return "error code: " + json::debug_text(code);
}

support::Error with_error_code(support::Error err, ErrorCode code) {
  // context() consumes err and wraps it, so the code becomes the outermost layer.
  return std::move(err).context(ErrorCodeLayer(code));
}

ErrorCode error_code_of(const support::Error& err) {
  const auto* layer = err.find<ErrorCodeLayer>();
  // A chain that never had a code attached counts as Internal, so every failure yields some code.
  return layer != nullptr ? layer->code() : ErrorCode::Internal;
}

std::string_view capability_error_display(CapabilityErrorKind kind) {
  switch (kind) {
    case CapabilityErrorKind::Monitors: return "failed to enumerate monitors";
    case CapabilityErrorKind::NoMonitors: return "no monitors found";
    case CapabilityErrorKind::DisplayAdapters: return "failed to enumerate display adapters";
    case CapabilityErrorKind::PreferredAdapter: return "failed to select preferred display adapter";
    case CapabilityErrorKind::VideoEncoders: return "failed to enumerate registered video encoders";
    case CapabilityErrorKind::AudioEncoders: return "failed to enumerate registered audio encoders";
    case CapabilityErrorKind::ApplicationAudio:
      return "failed to query application audio source registration";
  }
  // Reached only for a value outside the listed kinds, since every enumerator returns above.
  return "capability probe failed";
}

support::Error capability_error(CapabilityErrorKind kind, support::Error cause) {
  return std::move(cause).context(CapabilityError(kind));
}

support::Error no_monitors_error() {
  // The NoMonitors layer is the whole error, with nothing beneath it.
  return support::Error::from(CapabilityError(CapabilityErrorKind::NoMonitors));
}

}  // namespace tolvar_transport
