/*
 * Parses one client line into a ClientMessage through the JSON codec.
 */
#include "tolvar_transport/client_message.h"

namespace tolvar_transport {

json::ReadResult<ClientMessage> parse_client_message(std::string_view line) {
  return json::from_text<ClientMessage>(line);
}

}  // namespace tolvar_transport
