#include "tolvar_transport/server_message.h"

namespace tolvar_transport {

ServerMessage ServerMessage::hello() {
  return ServerMessage{Hello{kProtocolVersion, std::string(kServerVersion)}};
}

json::WriteResult ServerMessage::serialize(std::string& out) const {
  return json::append_json(out, *this);
}

}  // namespace tolvar_transport
