// The recorder controller: the only way into the recording core.
//
// Created once per process on the main thread. `spawn` probes the platform, starts the
// worker thread "tolvar-libobs" (which builds the `Recorder`, starting libobs) and blocks
// until the worker reports. The controller holds no recording state: the sending end of
// the worker's command channel, a sending end of the event broadcast (so new receivers can
// be made) and the worker's thread. Requests go to the worker as `WorkerRequest`s and are
// answered on a one-shot reply each; events come out on the broadcast.
//
// It is the IPC server's `IpcController`. `send` and `event_receiver` may be called from any thread
// at once. The blocking calls
// (`request_blocking`, its wrappers, `shutdown`, the destructor) block the calling thread
// and must not run on a thread that drives an event loop. Destroying a controller that
// still has its worker sends `shutdown` and joins the worker, waiting without a time limit
// for an active recording to drain.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/probe.h"
#include "recorder/controller/worker/worker.h"
#include "recorder/recorder.h"
#include "support/channel.h"
#include "support/error_chain.h"
#include "tolvar_transport/event_envelope.h"
#include "tolvar_transport/ipc_controller.h"

namespace recorder {

// The only recording id the blocking start and stop wrappers use.
inline constexpr std::string_view kDevRecording = "dev/0";

// Builds the `Recorder` on the worker thread from the initial video geometry and the
// start-up probe.
using RecorderBuilder = std::function<std::expected<std::unique_ptr<Recorder>, support::Error>(
    const InitialVideoConfig&, platform::PlatformProbe)>;

// 32 lowercase hexadecimal characters from 16 bytes of the OS's random source, high half
// of each byte first.
std::string make_recorder_epoch();
std::string epoch_from_bytes(const std::array<std::uint8_t, 16>& bytes);

class RecorderController : public tolvar_transport::IpcController {
 public:
  // Starts the real recorder: the Linux platform and libobs with its modules configured
  // from `module_config_dir`, watched by `watch`.
  static std::expected<std::unique_ptr<RecorderController>, support::Error> spawn(
      const std::filesystem::path& module_config_dir, LibobsAnswerWatch watch = {});
  // The same with the platform and the recorder's construction given (tests put fakes
  // there).
  static std::expected<std::unique_ptr<RecorderController>, support::Error> spawn(
      std::shared_ptr<platform::Platform> platform, RecorderBuilder build);

  RecorderController(const RecorderController&) = delete;
  RecorderController& operator=(const RecorderController&) = delete;
  ~RecorderController() override;

  // Queues one request without blocking. Fails with "recorder worker has terminated" when
  // the worker has ended; the request is dropped, closing `reply`.
  std::expected<void, support::Error> send(
      tolvar_transport::Command command,
      support::OneshotSender<tolvar_transport::ResponseBody> reply) override;

  // A receiver of every event published after this call.
  support::BroadcastReceiver<tolvar_transport::EventEnvelope> event_receiver() override;

  // Sends `command` and blocks for its answer.
  std::expected<tolvar_transport::ResponseBody, support::Error> request_blocking(
      tolvar_transport::Command command);

  // Blocking wrappers: each accepts one reply form and turns every other outcome into an
  // error text.
  std::expected<tolvar_transport::PreparedScene, support::Error> prepare_scene(
      tolvar_transport::RecorderSettings settings);
  std::expected<void, support::Error> start_recording();
  std::expected<void, support::Error> stop_recording();
  std::expected<std::pair<tolvar_transport::SettingsRevision, tolvar_transport::RecorderSettings>,
                support::Error>
  get_recorder_settings();
  std::expected<void, support::Error> set_recorder_settings(
      std::uint64_t expected_revision, tolvar_transport::RecorderSettings settings);
  std::expected<std::string, support::Error> get_version();

  // Sends `shutdown`, waits for the answer and joins the worker. A worker that ended by a
  // panic gives "recorder worker thread panicked" whatever the answer was.
  std::expected<void, support::Error> shutdown();

 private:
  struct WorkerThread;
  RecorderController(support::Sender<WorkerRequest> commands, EventSender events,
                     std::unique_ptr<WorkerThread> worker);

  support::Sender<WorkerRequest> commands_;
  EventSender events_;
  std::unique_ptr<WorkerThread> worker_;  // empty once shutdown has joined it
};

}  // namespace recorder
