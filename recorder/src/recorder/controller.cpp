/*
 * Starts the libobs worker thread and talks to it only through channels. `spawn` probes the
 * platform and picks a monitor to fix the initial video geometry. It then makes a fresh random
 * epoch and the command, init and event channels, starts `worker_thread_main`, and blocks on the
 * one-shot init result before returning a controller. Each request pairs a command with a one-shot
 * reply sender. `request_blocking` waits on that reply, and `expect_reply` turns it into each
 * blocking wrapper's typed result. Shutdown, by `shutdown` or the destructor, sends the Shutdown
 * command and joins the thread, whose panic is reported through a shared atomic flag.
 */
#include "recorder/controller.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "log.h"
#include "platform/process.h"
#include "recorder/debug_text.h"
#include "support/panic.h"

namespace recorder {

namespace tt = tolvar_transport;

namespace {

constexpr std::string_view kLogTarget = "tolvar_recorder::controller";
constexpr std::size_t kEventCapacity = 64;
// The error text `send` returns once the command channel's receiving end is gone.
constexpr std::string_view kTerminated = "recorder worker has terminated";

using InitResult = std::expected<void, support::Error>;

// Takes the first monitor flagged primary; with none flagged, the first listed. It returns null
// only when the probe listed no monitors, which `spawn` turns into "no monitors found".
const platform::MonitorInfo* select_monitor(const platform::PlatformProbe& probe) {
  auto primary = std::ranges::find_if(probe.monitors, &platform::MonitorInfo::is_primary);
  if (primary != probe.monitors.end()) return &*primary;
  return probe.monitors.empty() ? nullptr : &probe.monitors.front();
}

// Logs the monitor with a 1-based index (index 0 is logged as 1), and also logs the probe's
// preferred adapter, whose index also goes into the initial video config.
void log_selection(const platform::MonitorInfo& monitor, const platform::PlatformProbe& probe) {
  support::log_event(support::Level::Info, kLogTarget, "primary monitor selected",
                     {{"monitor_index", monitor.index + 1},
                      {"display_name", monitor.display_name},
                      {"width", monitor.width},
                      {"height", monitor.height},
                      {"monitor_id", monitor.device_id},
                      {"adapter_index", monitor.adapter_index},
                      {"adapter_name", monitor.adapter_name},
                      {"output_index", monitor.output_index}});
  support::log_event(support::Level::Info, kLogTarget, "OBS bound to DXGI adapter",
                     {{"adapter_index", probe.preferred_adapter.index},
                      {"adapter_name", probe.preferred_adapter.name}});
}

// The body of "tolvar-libobs": builds the Recorder, reports, runs the loop, then drops the
// Recorder (which shuts libobs down). A broken invariant ends this thread only; it is
// reported and remembered for the join.
void worker_thread_main(support::OneshotSender<InitResult> init,
                        support::Receiver<WorkerRequest> commands, RecorderBuilder build,
                        InitialVideoConfig video, platform::PlatformProbe probe, std::string epoch,
                        EventSender events, std::shared_ptr<std::atomic<bool>> panicked) {
  // The name "tolvar-libobs" is 13 characters, within the 15 that pthread_setname_np accepts on
  // Linux.
  pthread_setname_np(pthread_self(), "tolvar-libobs");
  try {
    auto recorder = build(video, std::move(probe));
    // A failed build goes back over the init channel and the loop never runs; `spawn` then joins
    // this thread and returns that error.
    if (!recorder) {
      (void)init.send(std::unexpected(std::move(recorder.error())));
      return;
    }
    (void)init.send(InitResult{});
    run_worker_loop(**recorder, std::move(commands), std::move(events), std::move(epoch));
  } catch (...) {
    panicked->store(true);
    support::report_current_exception();
  }
}

template <class Variant>
std::string body_debug(const Variant& body) {
  return debug_text(body);
}

}  // namespace

// Each byte gives two characters, high nibble then low: byte 0x3c gives '3' (0x3c >> 4) and then
// 'c' (0x3c & 0x0f), so 16 bytes always give 32 characters.
std::string epoch_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string epoch;
  epoch.reserve(32);
  for (auto byte : bytes) {
    epoch.push_back(kDigits[byte >> 4]);
    epoch.push_back(kDigits[byte & 0x0f]);
  }
  return epoch;
}

std::string make_recorder_epoch() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop keeps
  // asking for the rest from `filled`, retrying on EINTR.
  while (filled < bytes.size()) {
    auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the OS's random source the epoch could repeat across starts, which would let
      // a client mistake a restarted recorder for the one it knew.
      throw std::system_error(errno, std::generic_category(), "getrandom failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  return epoch_from_bytes(bytes);
}

// The thread handle plus the panic flag it shares with `worker_thread_main`. It is owned through
// `worker_`, so moving it out marks the worker as already joined.
struct RecorderController::WorkerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> panicked;

  // Joins; true when the thread ended by a panic.
  bool join() {
    thread.join();
    return panicked->load();
  }
};

RecorderController::RecorderController(support::Sender<WorkerRequest> commands, EventSender events,
                                       std::unique_ptr<WorkerThread> worker)
    : commands_(std::move(commands)), events_(std::move(events)), worker_(std::move(worker)) {}

std::expected<std::unique_ptr<RecorderController>, support::Error> RecorderController::spawn(
    const std::filesystem::path& module_config_dir, LibobsAnswerWatch watch) {
  std::shared_ptr<platform::Platform> platform = platform::make_linux_platform();
  // The lambda captures the same platform object, so the probe in the other `spawn` and
  // `build_recorder` on the worker thread use one Linux platform.
  return spawn(platform, [platform, module_config_dir, watch = std::move(watch)](
                             const InitialVideoConfig& video, platform::PlatformProbe probe) {
    return build_recorder(video, std::move(probe), module_config_dir, platform, watch);
  });
}

std::expected<std::unique_ptr<RecorderController>, support::Error> RecorderController::spawn(
    std::shared_ptr<platform::Platform> platform, RecorderBuilder build) {
  platform::enable_per_monitor_dpi_awareness();
  auto probe = platform::probe_platform(*platform);
  if (!probe) return std::unexpected(std::move(probe.error()));
  const auto* monitor = select_monitor(*probe);
  if (!monitor) return std::unexpected(support::Error::msg("no monitors found"));
  log_selection(*monitor, *probe);
  // Both size pairs come from the selected monitor: a 2560x1440 primary gives 2560, 1440, 2560,
  // 1440. The fixed 120 and 1 and the preferred adapter's index complete the config.
  const InitialVideoConfig video{monitor->width,
                                 monitor->height,
                                 monitor->width,
                                 monitor->height,
                                 120,
                                 1,
                                 probe->preferred_adapter.index};

  // A new epoch is made on every spawn. On a getrandom failure this throws std::system_error
  // rather than returning an error.
  auto epoch = make_recorder_epoch();
  auto [command_sender, command_receiver] = support::unbounded<WorkerRequest>();
  auto [init_sender, init_receiver] = support::oneshot<InitResult>();
  // The broadcast's first receiver is not needed: receivers are made on demand.
  auto events = support::broadcast<tt::EventEnvelope>(kEventCapacity);
  auto worker = std::make_unique<WorkerThread>();
  // The flag is made before the thread starts, so the worker and `join` hold the same atomic.
  worker->panicked = std::make_shared<std::atomic<bool>>(false);
  try {
    // `events` is passed as an lvalue and so is copied into the thread; the controller keeps its
    // own sender for `subscribe`.
    worker->thread = std::thread(worker_thread_main, std::move(init_sender),
                                 std::move(command_receiver), std::move(build), video,
                                 std::move(*probe), std::move(epoch), events, worker->panicked);
  } catch (const std::system_error& error) {
    return std::unexpected(support::Error::os(error.code().value())
                               .context("failed to spawn tolvar-libobs worker thread"));
  }

  // Blocks until the worker has built the Recorder or failed. The outer expected says whether the
  // channel delivered a value, the inner one holds the build result.
  auto init = init_receiver.recv();
  if (!init) {
    // The thread is joined before `worker` is destroyed: destroying a joinable std::thread
    // terminates the process.
    worker->join();
    return std::unexpected(support::Error::msg(
        "recorder worker died before reporting init result: receiving on a closed channel"));
  }
  if (!*init) {
    worker->join();
    return std::unexpected(std::move(init->error()));
  }
  std::unique_ptr<RecorderController> controller(
      new RecorderController(std::move(command_sender), std::move(events), std::move(worker)));

  // The version query is a full round trip to the worker, made only when the Info line would be
  // logged. Its failure fails the whole spawn, and destroying `controller` then shuts the worker
  // down.
  if (support::log_enabled(support::Level::Info, kLogTarget)) {
    auto version = controller->get_version();
    if (!version) return std::unexpected(std::move(version.error()));
    support::log_event(support::Level::Info, kLogTarget, "libobs initialized",
                       {{"version", *version}});
  }
  return controller;
}

RecorderController::~RecorderController() {
  // `worker_` is empty after `shutdown` has joined it, so a controller that was shut down does
  // nothing here.
  if (!worker_) return;
  auto worker = std::move(worker_);
  // The reply's receiving end is never read: only the thread's end is waited for. A failed send is
  // ignored because then the worker loop has already ended.
  auto [reply, answer] = support::oneshot<tt::ResponseBody>();
  (void)commands_.send(WorkerRequest{tt::Command{tt::Command::Shutdown{}}, std::move(reply)});
  worker->join();
}

std::expected<void, support::Error> RecorderController::send(
    tt::Command command, support::OneshotSender<tt::ResponseBody> reply) {
  auto sent = commands_.send(WorkerRequest{std::move(command), std::move(reply)});
  if (!sent) return std::unexpected(support::Error::msg(std::string(kTerminated)));
  return {};
}

support::BroadcastReceiver<tt::EventEnvelope> RecorderController::event_receiver() {
  return events_.subscribe();
}

std::expected<tt::ResponseBody, support::Error> RecorderController::request_blocking(
    tt::Command command) {
  // The reply sender travels with the command. A worker that drops it without answering makes
  // `recv` fail, which is reported apart from a failed send.
  auto [reply, answer] = support::oneshot<tt::ResponseBody>();
  if (auto sent = send(std::move(command), std::move(reply)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto body = answer.recv();
  if (!body) {
    return std::unexpected(
        support::Error::msg("recorder worker dropped reply channel without responding"));
  }
  return std::move(*body);
}

namespace {

// One blocking wrapper's reading of the reply: `Accepted` gives the result; a rejection and
// an error give the wrapper's texts; anything else is unexpected.
template <class Accepted, class Result, class Take>
std::expected<Result, support::Error> expect_reply(
    std::expected<tt::ResponseBody, support::Error> reply, std::string_view command,
    std::string_view rejected_prefix, std::string_view failed_prefix, Take take) {
  // A transport failure from `request_blocking` passes through unchanged.
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto& body = *reply;
  if (auto* accepted = std::get_if<Accepted>(&body.value)) {
    if constexpr (std::is_void_v<Result>) {
      take(*accepted);
      return {};
    } else {
      return take(*accepted);
    }
  }
  // An Error body is checked before a rejection; its message follows `failed_prefix`, giving for
  // example "version failed: " plus the message.
  if (auto* error = std::get_if<tt::ResponseBody::Error>(&body.value)) {
    return std::unexpected(support::Error::msg(fmt::format("{}{}", failed_prefix, error->message)));
  }
  // An empty `rejected_prefix` marks a wrapper that expects no rejection, so a RecordingRejected
  // body falls through to the unexpected-response error.
  if (auto* rejected = std::get_if<tt::ResponseBody::RecordingRejected>(&body.value);
      rejected && !rejected_prefix.empty()) {
    return std::unexpected(
        support::Error::msg(fmt::format("{}{}", rejected_prefix, debug_text(rejected->rejection))));
  }
  // Any other body becomes "unexpected response to GetVersion: " (for the version wrapper)
  // followed by the body's debug text; a Pong answer to GetVersion is one such case.
  return std::unexpected(
      support::Error::msg(fmt::format("unexpected response to {}: {}", command, body_debug(body))));
}

}  // namespace

std::expected<tt::PreparedScene, support::Error> RecorderController::prepare_scene(
    tt::RecorderSettings settings) {
  using Accepted = tt::ResponseBody::ScenePrepared;
  return expect_reply<Accepted, tt::PreparedScene>(
      request_blocking(tt::Command{tt::Command::PrepareScene{std::move(settings)}}), "PrepareScene",
      "prepare_scene rejected: ", "prepare_scene failed: ", [](Accepted& prepared) {
        return std::move(prepared.prepared);
      });
}

std::expected<void, support::Error> RecorderController::start_recording() {
  using Accepted = tt::ResponseBody::RecorderState;
  // Any RecorderState body counts as success, so starting `kDevRecording` again while it records
  // also succeeds; the worker answers that case with its state.
  return expect_reply<Accepted, void>(
      request_blocking(tt::Command{
          tt::Command::StartRecording{tt::RecordingIdentity{std::string(kDevRecording)}}}),
      "StartRecording", "start_recording rejected: ", "start_recording failed: ", [](Accepted&) {});
}

std::expected<void, support::Error> RecorderController::stop_recording() {
  using Accepted = tt::ResponseBody::RecorderState;
  return expect_reply<Accepted, void>(
      request_blocking(tt::Command{
          tt::Command::StopRecording{tt::RecordingIdentity{std::string(kDevRecording)}}}),
      "StopRecording", "stop_recording rejected: ", "stop_recording failed: ", [](Accepted&) {});
}

std::expected<std::pair<tt::SettingsRevision, tt::RecorderSettings>, support::Error>
RecorderController::get_recorder_settings() {
  using Accepted = tt::ResponseBody::Settings;
  using Result = std::pair<tt::SettingsRevision, tt::RecorderSettings>;
  return expect_reply<Accepted, Result>(
      request_blocking(tt::Command{tt::Command::GetRecorderSettings{}}), "GetRecorderSettings", "",
      "settings failed: ", [](Accepted& settings) {
        return Result{settings.revision, std::move(settings.settings)};
      });
}

std::expected<void, support::Error> RecorderController::set_recorder_settings(
    std::uint64_t expected_revision, tt::RecorderSettings settings) {
  auto reply = request_blocking(
      tt::Command{tt::Command::SetRecorderSettings{expected_revision, std::move(settings)}});
  // A plain Ack counts as success. Otherwise a Settings body, which the worker's
  // `settings_response` produces, is accepted and discarded.
  if (reply && std::holds_alternative<tt::ResponseBody::Ack>(reply->value)) return {};
  using Accepted = tt::ResponseBody::Settings;
  return expect_reply<Accepted, void>(std::move(reply), "SetRecorderSettings", "",
                                      "set settings failed: ", [](Accepted&) {});
}

std::expected<std::string, support::Error> RecorderController::get_version() {
  using Accepted = tt::ResponseBody::Version;
  return expect_reply<Accepted, std::string>(
      request_blocking(tt::Command{tt::Command::GetVersion{}}), "GetVersion", "",
      "version failed: ", [](Accepted& version) { return std::move(version.version); });
}

std::expected<void, support::Error> RecorderController::shutdown() {
  // The worker is joined even when the request failed. A panic outranks the reply's error, which
  // is returned only for a thread that ended normally.
  auto reply = request_blocking(tt::Command{tt::Command::Shutdown{}});
  // A second call finds `worker_` empty and returns only the request's outcome, which then fails
  // with the terminated text because the worker is gone.
  if (worker_) {
    auto worker = std::move(worker_);
    if (worker->join()) {
      return std::unexpected(support::Error::msg("recorder worker thread panicked"));
    }
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace recorder
