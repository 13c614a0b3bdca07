/*
 * Joins the line reader and writer to the message codec. poll_message takes lines from the
 * PipeReader without waiting, skips blank ones and decodes the first other line; recv_message
 * repeats that, waiting for the socket to become readable between tries. write_message encodes
 * first and sends only a complete line. Decode and encode failures become InvalidData I/O errors
 * carrying the transport error's text, so callers deal with a single error type.
 */
#include "tolvar_transport/pipe/framing.h"

#include "tolvar_transport/pipe/utf8.h"

namespace tolvar_transport {
namespace {

// Typical messages (a ping, a short response) fit without growing.
constexpr std::size_t kEncodeBufferStart = 128;

}  // namespace

std::expected<ClientMessage, TransportError> decode_client_message(std::string_view line) {
  auto message = parse_client_message(line);
  if (!message) {
    return std::unexpected(
        TransportError(TransportErrorKind::Deserialize, message.error().log_message()));
  }
  return std::move(*message);
}

std::expected<std::string, TransportError> encode_server_message(const ServerMessage& message) {
  std::string line;
  line.reserve(kEncodeBufferStart);
  auto written = message.serialize(line);
  if (!written) {
    return std::unexpected(TransportError(TransportErrorKind::Serialize, written.error().message));
  }
  // The newline is added only after serialization succeeds, so a failed encode never yields a
  // partial line.
  line.push_back('\n');
  return line;
}

std::optional<MessageResult> poll_message(PipeReader& reader) {
  for (;;) {
    auto line = reader.poll_line();
    // No full line is buffered and reading more would block.
    if (!line) {
      return std::nullopt;
    }
    // A read failure, such as bytes that are not UTF-8 or a socket error, is passed on unchanged.
    if (!*line) {
      return MessageResult(std::unexpected(std::move(line->error())));
    }
    // An empty line value marks the end of the stream.
    if (!**line) {
      return MessageResult(std::nullopt);
    }
    const std::string& text = ***line;
    // A blank line yields no message, so the loop takes the next buffered line, or returns nullopt
    // once reading would block.
    if (is_blank(text)) {
      continue;
    }
    // Decoded as read, untrimmed: the JSON reader skips the white space it allows itself.
    auto message = decode_client_message(text);
    if (!message) {
      return MessageResult(std::unexpected(IoError::invalid_data(message.error().text())));
    }
    return MessageResult(std::move(*message));
  }
}

asio::awaitable<MessageResult> recv_message(PipeReader& reader) {
  for (;;) {
    if (auto message = poll_message(reader)) {
      co_return std::move(*message);
    }
    std::error_code ec;
    // After the wait the loop polls again; a wakeup that brings only part of a line just waits
    // once more.
    co_await reader.async_wait_readable(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return std::unexpected(IoError::from_error_code(ec));
    }
  }
}

asio::awaitable<std::expected<void, IoError>> write_message(PipeWriter& writer,
                                                            const ServerMessage& message) {
  auto line = encode_server_message(message);
  if (!line) {
    co_return std::unexpected(IoError::invalid_data(line.error().text()));
  }
  // The line is moved into the writer, which reports a short write as WriteZero.
  co_return co_await writer.write_all(std::move(*line));
}

}  // namespace tolvar_transport
