// The recorder controller as the IPC server sees it: the serve loop hands commands to the
// worker and listens to its events through this adapter, which owns the controller. The
// serve loop and each of its connections hold shares of it; the last share released
// destroys the controller, which sends the worker `shutdown` and joins it.
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "recorder/controller.h"
#include "tolvar_transport/ipc_controller.h"

namespace recorder {

class ControllerHandle final : public tolvar_transport::IpcController {
 public:
  // `on_shutdown` runs when a client's `shutdown` is handed to the worker: the process is
  // stopping from then on, though the serve loop only ends once the drain is over.
  explicit ControllerHandle(std::unique_ptr<RecorderController> controller,
                            std::function<void()> on_shutdown = nullptr)
      : controller_(std::move(controller)), on_shutdown_(std::move(on_shutdown)) {}

  std::expected<void, support::Error> send(
      tolvar_transport::Command command,
      support::OneshotSender<tolvar_transport::ResponseBody> reply) override {
    if (on_shutdown_ && std::holds_alternative<tolvar_transport::Command::Shutdown>(command.value))
      on_shutdown_();
    return controller_->send(std::move(command), std::move(reply));
  }

  support::BroadcastReceiver<tolvar_transport::EventEnvelope> event_receiver() override {
    return controller_->event_receiver();
  }

 private:
  std::unique_ptr<RecorderController> controller_;
  std::function<void()> on_shutdown_;
};

}  // namespace recorder
