// Feeds arbitrary bytes through a real socket to the endpoint's line reader and decodes each
// line as the serve loop does: every byte a client sends takes this road. Built with address
// and undefined-behaviour checks; any crash, leak, UB report or broken invariant fails.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tolvar_transport/pipe/framing.h"
#include "tolvar_transport/pipe/listener.h"
#include "tolvar_transport/pipe/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  // The fuzzer's inputs (at most 4096 bytes) fit in the socket's buffer whole.
  if (size > 0 && send(ends[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    close(ends[0]);
    close(ends[1]);
    return 0;
  }
  close(ends[0]);
  asio::io_context io;
  auto connection = tolvar_transport::split_connection(
      tolvar_transport::LocalSocket(io, asio::local::stream_protocol(), ends[1]));
  std::size_t lines = 0;
  for (;;) {
    auto line = connection.reader.poll_line();
    if (!line) __builtin_trap();  // the whole input is there: never "not yet"
    if (!*line) {
      if (line->error().kind() != tolvar_transport::IoErrorKind::InvalidData) __builtin_trap();
      continue;
    }
    if (!**line) break;
    const std::string& text = ***line;
    if (text.find('\n') != std::string::npos || !tolvar_transport::is_utf8(text)) __builtin_trap();
    if (!tolvar_transport::is_blank(text)) {
      auto message = tolvar_transport::decode_client_message(text);
      if (!message) (void)message.error().text();
    }
    if (++lines > size + 1) __builtin_trap();  // every line consumes bytes
  }
  return 0;
}

// g++ instruments floating-point comparisons as well; libFuzzer has no hooks for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
