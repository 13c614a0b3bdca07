// The recorder controller as the IPC server sees it: the serve loop hands commands to the
// worker and listens to its events through this adapter, which owns the controller. The
// serve loop and each of its connections hold shares of it; the last share released
// destroys the controller, which sends the worker `shutdown` and joins it.
#pragma once

#include <memory>

#include "recorder/controller.h"
#include "tolvar_transport/ipc_controller.h"

namespace recorder {

class ControllerHandle final : public tolvar_transport::IpcController {
 public:
  explicit ControllerHandle(std::unique_ptr<RecorderController> controller)
      : controller_(std::move(controller)) {}

  std::expected<void, support::Error> send(
      tolvar_transport::Command command,
      support::OneshotSender<tolvar_transport::ResponseBody> reply) override {
    return controller_->send(std::move(command), std::move(reply));
  }

  support::BroadcastReceiver<tolvar_transport::EventEnvelope> event_receiver() override {
    return controller_->event_receiver();
  }

 private:
  std::unique_ptr<RecorderController> controller_;
};

}  // namespace recorder
