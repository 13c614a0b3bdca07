/*
 * Renders a transport error as text, with the cause behind a phrase chosen by its kind, and as an
 * error chain.
 */
#include "tolvar_transport/pipe/transport_error.h"

namespace tolvar_transport {

std::string TransportError::text() const {
  switch (kind_) {
    case TransportErrorKind::Serialize: return "serialization failed: " + cause_;
    case TransportErrorKind::Deserialize: return "deserialization failed: " + cause_;
    case TransportErrorKind::Accept: return "accept failed: " + cause_;
    case TransportErrorKind::Connection: return "connection I/O failed: " + cause_;
  }
  // Only a value outside the four kinds gets here, and it yields the bare cause.
  return cause_;
}

support::Error TransportError::to_error() const {
  return support::Error::msg(cause_).context(text());
}

}  // namespace tolvar_transport
