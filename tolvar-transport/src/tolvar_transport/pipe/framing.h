// The line framing of the protocol: every message, either way, is one JSON document on one
// line ended by a newline. Reading skips blank lines and decodes each other line alone;
// writing sends each message whole.
//
// Runs on the thread that drives the io_context, like the reader and writer it uses.
#pragma once

#include <asio.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar_transport/client_message.h"
#include "tolvar_transport/pipe/io_error.h"
#include "tolvar_transport/pipe/listener.h"
#include "tolvar_transport/pipe/transport_error.h"
#include "tolvar_transport/server_message.h"

namespace tolvar_transport {

// The next client message, std::nullopt at the end of the stream, or the error. A line that
// does not decode is an InvalidData error whose text is the Deserialize error's.
using MessageResult = std::expected<std::optional<ClientMessage>, IoError>;

// One line of JSON text (no newline) as a client message: exactly one document, nesting
// below 128 levels, nothing but JSON white space after it. Fails with Deserialize, whose text
// is the reader's log message: the line may hold a token or a stream key, and the session's
// error goes to the log, so no text of the line is quoted in it.
std::expected<ClientMessage, TransportError> decode_client_message(std::string_view line);

// The bytes of one line: the compact JSON of `message` and one newline. Fails with
// Serialize.
std::expected<std::string, TransportError> encode_server_message(const ServerMessage& message);

// The next message if one can be had without waiting, else std::nullopt. Lines that hold only
// Unicode white space are skipped.
std::optional<MessageResult> poll_message(PipeReader& reader);

// Waits for the next message.
asio::awaitable<MessageResult> recv_message(PipeReader& reader);

// Writes `message` as one line; nothing is written when it cannot be encoded (an InvalidData
// error whose text is the Serialize error's).
asio::awaitable<std::expected<void, IoError>> write_message(PipeWriter& writer,
                                                            const ServerMessage& message);

}  // namespace tolvar_transport
