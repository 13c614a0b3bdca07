#include "tolvar_transport/server_message.h"

namespace tolvar_transport {

ServerMessage ServerMessage::hello() {
  return ServerMessage{Hello{kProtocolVersion, std::string(kServerVersion)}};
}

json::WriteResult ServerMessage::serialize(std::string& out) const {
  // Nothing of a message that fails may be sent, so a failure leaves the buffer as it was.
  const std::size_t start = out.size();
  auto written = json::append_json(out, *this);
  if (!written) out.resize(start);
  return written;
}

}  // namespace tolvar_transport
