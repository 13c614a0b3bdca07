// What the IPC server needs of the recorder: a way to hand it commands and a way to hear its
// events. The recorder's controller lives in a higher layer; the service shell adapts it to
// this interface and hands it to serve_ipc under shared ownership.
#pragma once

#include <expected>

#include "support/channel.h"
#include "support/error_chain.h"
#include "tolvar_transport/client_message.h"
#include "tolvar_transport/event_envelope.h"
#include "tolvar_transport/server_message.h"

namespace tolvar_transport {

class IpcController {
 public:
  virtual ~IpcController() = default;

  // Hands `command` to the recorder's worker without blocking; the worker answers on `reply`.
  // When the worker has ended, the request is dropped (so `reply` closes) and the error is
  // "recorder worker has terminated". Any thread.
  virtual std::expected<void, support::Error> send(Command command,
                                                   support::OneshotSender<ResponseBody> reply) = 0;

  // A new receiver of every event published after this call (none before), from the
  // broadcast of capacity 64. Any thread.
  virtual support::BroadcastReceiver<EventEnvelope> event_receiver() = 0;
};

}  // namespace tolvar_transport
