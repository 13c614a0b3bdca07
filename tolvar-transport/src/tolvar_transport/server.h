// The IPC server: the serve loop of `serve`. It takes one client at a time from the endpoint,
// greets it, requires the session token as the first message, and then runs a session in
// which requests go to the recorder one at a time while recorder events are passed on.
//
// Everything here runs on the thread that drives the io_context (the main thread), one
// connection at a time; the recorder's work happens on its own worker thread.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar_transport/ipc_controller.h"
#include "tolvar_transport/pipe/framing.h"
#include "tolvar_transport/pipe/listener.h"
#include "tolvar_transport/pipe/transport_error.h"

namespace tolvar_transport {

// Counted from the moment the hello has been written.
inline constexpr std::chrono::milliseconds kAuthenticationDeadline = std::chrono::seconds(10);

struct ServeLimits {
  std::chrono::milliseconds authentication_deadline = kAuthenticationDeadline;
};

// Asks a running serve loop to end in order; the service shell requests it when a signal or
// a lost display ends the process. Main thread (the io_context's) only.
//
// Once requested, a loop waiting for a client ends at once; a session in progress asks the
// recorder to shut down, so that a recording drains to a complete file, passes on every
// event published meanwhile (the recording's completion among them), and ends once the
// recorder has answered. That answer goes to no client: no client asked for it.
class ServeStop {
 public:
  explicit ServeStop(const asio::any_io_executor& executor);

  void request();
  bool requested() const { return requested_; }
  // Completes once requested (at once when already requested).
  asio::awaitable<void> wait();
  // What request() calls besides: how a session in progress hears of it. Replaces the
  // previous one; nullptr removes it.
  void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }

 private:
  asio::steady_timer timer_;  // waited on until requested
  bool requested_ = false;
  std::function<void()> waker_;
};

// Serves clients until a `shutdown` request has been answered (success), the idle timeout
// passed with no client connected (success), `stop` was requested and its session, if any,
// has ended (success), or waiting for a client failed (Accept). The
// idle timer runs only while no client is connected; std::nullopt waits forever. The answer
// to `shutdown` is the session's last line: every event published before it (a recording's
// completion among them) is written first, in order. A
// connection's own failure is logged and the loop goes on. The listener, the controller share
// and every connection are released when the operation ends, when it is cancelled (it then
// throws std::system_error with operation_aborted: Asio throws when a cancelled coroutine
// awaits again; an `||` race against the supervisor's exit cancels it that way), and when the
// io_context is destroyed with the loop still in it.
asio::awaitable<std::expected<void, TransportError>> serve_ipc(
    NamedPipeListener listener, std::shared_ptr<IpcController> controller, std::string token,
    std::optional<std::chrono::milliseconds> idle_timeout, ServeLimits limits = {},
    std::shared_ptr<ServeStop> stop = nullptr);

// Runs one command through the recorder: `pong` at once for `ping`, otherwise the worker's
// answer. Never fails: a worker that is gone or drops the request gives an `error` body
// ("controller dispatch failed: ...", code internal). Abandoning it closes the reply channel;
// a command already handed over still runs.
asio::awaitable<ResponseBody> handle_request(std::shared_ptr<IpcController> controller,
                                             Command command);

// Writes the `response` {id, body}.
asio::awaitable<std::expected<void, IoError>> send_message(PipeWriter& writer, std::uint64_t id,
                                                           ResponseBody body);

}  // namespace tolvar_transport
