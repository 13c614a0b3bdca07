// The `Recorder`: the whole recording state of the process (the stage of the recording
// pipeline, the stored settings with their revision, the cached capabilities and the libobs
// context behind `ObsBackend`).
//
// Exactly one exists. The worker thread "tolvar-libobs" builds it, owns it alone, calls every
// operation and drops it when the worker ends; the last owner of the OBS context shuts
// libobs down. Its libobs calls block on the OBS thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lumbra/startup_config.h"
#include "platform/child_process.h"
#include "platform/platform.h"
#include "platform/probe.h"
#include "recorder/obs_backend.h"
#include "recorder/pipeline.h"
#include "recorder/settings/resolver.h"
#include "recorder/settings/store.h"
#include "support/error_chain.h"
#include "tolvar_transport/capabilities.h"
#include "tolvar_transport/settings.h"

namespace recorder {

// The video geometry libobs starts with; the controller fills it from the selected monitor
// and the preferred adapter.
using InitialVideoConfig = VideoGeometry;

// Where the recording pipeline stands. Unconfigured: nothing prepared (the initial stage),
// keeping the scene "main" of an earlier preparation. Configured: a scene with its sources,
// encoders and output is ready. Recording: its output runs. The pipeline is present in
// Configured and Recording whenever libobs is real; only fakes leave it out.
struct RecorderStage {
  struct Unconfigured {
    std::optional<lumbra::ObsSceneHandle> scene;
  };
  struct Configured {
    std::optional<PreparedPipeline> pipeline;
  };
  struct Recording {
    std::optional<PreparedPipeline> pipeline;
    // The process that runs a file output's muxer, found at the start; taken by the worker.
    std::optional<platform::ChildProcess> muxer;
    // Whether a look for the file output's file has found it: the muxer makes it only once
    // the encoders have sent their headers, seconds after the start on a loaded machine.
    bool file_seen = false;
  };
  std::variant<Unconfigured, Configured, Recording> value;

  bool is_unconfigured() const { return std::holds_alternative<Unconfigured>(value); }
  bool is_configured() const { return std::holds_alternative<Configured>(value); }
  bool is_recording() const { return std::holds_alternative<Recording>(value); }
  // The pipeline of Configured or Recording; null otherwise.
  PreparedPipeline* pipeline();
};

class Recorder {
 public:
  // `backend` owns the started libobs context; `platform` is probed again on every
  // capabilities refresh; `capabilities` were assembled from the start-up probe.
  Recorder(std::unique_ptr<ObsBackend> backend, std::shared_ptr<platform::Platform> platform,
           tolvar_transport::RecorderCapabilities capabilities);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  RecorderStage& stage() { return stage_; }
  const RecorderStage& stage() const { return stage_; }
  ObsBackend& backend() { return *backend_; }

  // Settings store (settings/store.cpp).
  const std::optional<StoredSettings>& stored_settings() const { return stored_; }
  std::expected<SettingsReply, support::Error> update_settings(
      std::uint64_t expected_revision, tolvar_transport::RecorderSettings settings);
  std::expected<SettingsReply, support::Error> patch_settings(
      std::uint64_t expected_revision, tolvar_transport::RecorderSettingsPatch patch);
  std::expected<ValidationReply, support::Error> validate_settings(
      tolvar_transport::RecorderSettingsPatch patch);
  // The unconditional store of a successful preparation: no stage or revision check, no
  // resolution, no event.
  StoredSettings store_settings(tolvar_transport::RecorderSettings settings);

  // Refreshes the capabilities, then resolves `settings` against them. Fails only when the
  // refresh fails.
  std::expected<ResolutionOutcome, support::Error> resolve_settings(
      const tolvar_transport::RecorderSettings& settings);

  // A copy of the cached capabilities; with `refresh` they are assembled afresh from a new
  // probe first (the cache keeps its old value when that fails).
  std::expected<tolvar_transport::RecorderCapabilities, support::Error> capabilities(bool refresh);

  // Resets libobs's video to the resolved geometry; refused while recording.
  std::expected<void, support::Error> reset_video(
      const tolvar_transport::ResolvedVideoSettings& video);

  // Recording -> Configured once a stop has completed; otherwise logs and does nothing.
  void finish_stop();

  std::expected<std::string, support::Error> libobs_version();

  // Scene preparation (scene.cpp): resolves `settings`, resets libobs's video and audio to
  // them, replaces the pipeline (the scene "main" is kept) and stores the settings.
  // `Invalid` when the settings do not resolve; refused while recording (invalid_state).
  std::expected<PrepareOutcome, support::Error> prepare(
      const tolvar_transport::RecorderSettings& settings);

  // Output control, statistics, frames and scene status (output_control.cpp). Stage
  // refusals are CodedErrors with code invalid_state.
  // Configured -> Recording once the output started.
  std::expected<void, support::Error> start();
  // Asks libobs to stop the running output and returns at once; the stage stays Recording
  // until finish_stop.
  std::expected<void, support::Error> stop();
  std::expected<void, support::Error> force_stop();
  // Whether the running file output's file system refuses it another block
  // (platform::file_system_full); false for a stream and when nothing records.
  bool file_output_full();
  // Why the running file output can no longer write, as its recording's failure text: its
  // file is gone (the muxer writes into a file no one will find) or its file system is full
  // (the NoSpace text). None for a stream, when nothing records, and while all is well. A
  // missing file counts as gone once an earlier look found it or when its folder is gone;
  // before that the muxer may not have made it yet. Asked at the statistics ticks.
  std::optional<std::string> file_output_fault();
  // Why the file a stopped file output leaves does not play (playable_file_fault, with the
  // pipeline's audio tracks). None for a stream and when the file plays. Reads the file's
  // headers and first packets on the calling thread.
  std::optional<std::string> recorded_file_fault();
  // The muxer process of the file output that start() found, once; none for a stream or when
  // it was not found.
  std::optional<platform::ChildProcess> take_muxer_process();
  std::expected<OutputFrameCounters, support::Error> stats();
  // libobs's output size (a pipeline need not exist).
  std::expected<VideoSize, support::Error> applied_video_size();
  // Receivers of the output's "stop" and "deactivate" signals that see only later signals;
  // taken before the output starts, so that a stop of any cause is seen.
  std::expected<StopSignalReceivers, support::Error> stop_signal_receivers();
  std::expected<lumbra::PacketCallbackRegistration, support::Error> add_output_packet_callback(
      lumbra::PacketCallback callback);
  std::expected<tolvar_transport::CapturedFrame, support::Error> capture_frame(
      const tolvar_transport::CaptureFrameRequest& request);
  std::expected<tolvar_transport::SceneStatus, support::Error> scene_status();

 private:
  std::expected<PreparedPipeline, support::Error> build_pipeline(
      lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene,
      const tolvar_transport::RecorderSettings& settings, const SettingsResolution& resolution,
      VideoSize& size);
  std::optional<lumbra::ObsSceneHandle> take_down_pipeline();
  std::expected<std::reference_wrapper<PreparedPipeline>, support::Error> recording_pipeline();
  lumbra::ObsContext* obs_context();

  // Declared in reverse order of release: the pipeline goes first, the libobs context
  // (inside the backend) last, since its drop shuts libobs down.
  std::unique_ptr<ObsBackend> backend_;
  std::shared_ptr<platform::Platform> platform_;
  tolvar_transport::RecorderCapabilities capabilities_;
  std::optional<StoredSettings> stored_;
  RecorderStage stage_;
};

// How long a wait for the OBS thread may take before libobs counts as stopped, and whom
// to tell then: `notice` is called once, on the thread whose wait passed the bound, and must
// not block.
struct LibobsAnswerWatch {
  std::chrono::milliseconds bound = lumbra::kObsCallBound;
  std::function<void()> notice;
};

// "libobs stopped answering within 60 s": what a request and an active recording fail with
// once a wait for libobs passed `bound`.
std::string libobs_stopped_answering_text(std::chrono::milliseconds bound);

// Starts libobs with the initial video geometry (48 kHz stereo audio, the libobs log bridge,
// the module-configuration directory, the answer watch) and assembles the capabilities from
// `probe`. Fails with "failed to initialize ObsContext" over the context's error, or with
// the capability error.
std::expected<std::unique_ptr<Recorder>, support::Error> build_recorder(
    const InitialVideoConfig& video, platform::PlatformProbe probe,
    const std::filesystem::path& module_config_dir, std::shared_ptr<platform::Platform> platform,
    LibobsAnswerWatch watch = {});

}  // namespace recorder
