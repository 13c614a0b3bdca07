// The Recorder's output control, statistics, frames and scene status.
#include <fmt/format.h>
#include <obs/obs.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "lumbra/data/output/output_signals.h"
#include "lumbra/data/video/raw_callback.h"
#include "lumbra/runtime.h"
#include "lumbra/utils/obs_string.h"
#include "platform/child_process.h"
#include "platform/file_space.h"
#include "platform/process.h"
#include "recorder/coded_error.h"
#include "recorder/controller/worker/lifecycle.h"
#include "recorder/lumbra_backend.h"
#include "recorder/playable_file.h"
#include "recorder/recorder.h"
#include "tolvar_transport/json/content_text.h"

namespace recorder {

namespace tt = tolvar_transport;

namespace {

// recording_pipeline and stop_signal_receivers share this text, so both report the same
// InvalidState message.
constexpr std::string_view kNotRecording = "recorder is not currently recording";

// Turns a failed OBS-thread call into an invocation error, then adds the caller's text as the
// outer context.
support::Error invocation(const lumbra::ObsWrapperError& error, std::string_view text) {
  return obs_error(lumbra::into_invocation_error(error)).context(std::string(text));
}

// libobs gives these frame counters as signed ints. A negative value is clamped, so -1 gives 0
// instead of wrapping to 4294967295.
std::uint32_t non_negative(int frames) {
  return frames < 0 ? 0u : static_cast<std::uint32_t>(frames);
}

support::Error no_pipeline() {
  return support::Error::msg("the recorder holds no libobs pipeline");
}

// Only Rgba maps to Rgba; every other requested format becomes Bgra.
lumbra::RawVideoFormat raw_format(tt::FrameFormat format) {
  return format == tt::FrameFormat::Rgba ? lumbra::RawVideoFormat::Rgba
                                         : lumbra::RawVideoFormat::Bgra;
}

// The inverse of raw_format for the two formats it can produce.
tt::FrameFormat frame_format(lumbra::RawVideoFormat format) {
  return format == lumbra::RawVideoFormat::Rgba ? tt::FrameFormat::Rgba : tt::FrameFormat::Bgra;
}

// Runs inside one OBS-thread call: the source queries run in place.
std::expected<tt::SourceStatus, support::Error> source_status(const lumbra::ObsSourceRef& source,
                                                              tt::SourceRole role) {
  // Each query is checked in turn, and the first failure ends the status with that OBS error.
  auto kind = source.obs_type_id();
  if (!kind) return std::unexpected(obs_error(kind.error()));
  auto size = source.size();
  if (!size) return std::unexpected(obs_error(size.error()));
  auto active = source.is_active();
  if (!active) return std::unexpected(obs_error(active.error()));
  auto showing = source.is_showing();
  if (!showing) return std::unexpected(obs_error(showing.error()));
  auto hook = source.hook_info();
  if (!hook) return std::unexpected(obs_error(hook.error()));
  auto settings_text = source.settings_json();
  if (!settings_text) return std::unexpected(obs_error(settings_text.error()));
  // Settings arrive as JSON text and are parsed here, so malformed text fails with the parser's
  // message.
  auto settings = tt::json::content_from_text(*settings_text);
  if (!settings) return std::unexpected(support::Error::msg(settings.error().message()));

  tt::SourceStatus status;
  status.kind = std::move(*kind);
  status.name = lumbra::lossy_utf8(source.name().view());
  status.role = role;
  status.width = size->first;
  status.height = size->second;
  status.active = *active;
  status.showing = *showing;
  // Sources without a "get_hooked" procedure (every capture type on this platform) report
  // no hook information.
  if (!*hook) {
    status.hook = tt::hook_status::Unsupported{};
  } else if (!(*hook)->hooked) {
    status.hook = tt::hook_status::Unhooked{};
  } else {
    status.hook = tt::hook_status::Hooked{(*hook)->title, (*hook)->class_name, (*hook)->executable};
  }
  status.settings = std::move(*settings);
  return status;
}

// The file muxer only finds out that it cannot write after it has initialised the encoders,
// and the SVT-AV1 encoder, freed without ever having been fed a frame, blocks libobs's
// thread forever in its final flush (measured here: obs_encoder_release never returns).
// So the file is judged first: a file that cannot be created never reaches libobs.
std::expected<void, support::Error> check_writable(const std::filesystem::path& path) {
  // The writability error is kept as the cause, under a context that names the path converted
  // lossily to UTF-8.
  auto writable = platform::check_can_write(path);
  if (!writable) {
    return std::unexpected(
        std::move(writable.error())
            .context(fmt::format("Unable to write to {}", lumbra::lossy_utf8(path.native()))));
  }
  return {};
}

// Reported by file_output_fault when a file seen before has vanished, or when its folder is
// missing too.
constexpr std::string_view kFileGone = "the recording's file is gone";

}  // namespace

// The reference points into the pipeline held by stage_. Callers get it only while recording, and
// otherwise get InvalidState, or no_pipeline when the recording holds none.
std::expected<std::reference_wrapper<PreparedPipeline>, support::Error>
Recorder::recording_pipeline() {
  if (!stage_.is_recording())
    return std::unexpected(coded(tt::ErrorCode::InvalidState, std::string(kNotRecording)));
  PreparedPipeline* pipeline = stage_.pipeline();
  if (pipeline == nullptr) return std::unexpected(no_pipeline());
  return std::ref(*pipeline);
}

std::expected<void, support::Error> Recorder::start() {
  // Unconfigured and recording are refused first, so the std::get below expects the stage to be
  // Configured.
  if (stage_.is_unconfigured()) {
    return std::unexpected(
        coded(tt::ErrorCode::InvalidState, "recorder is not configured (call prepare first)"));
  }
  if (stage_.is_recording()) {
    return std::unexpected(coded(tt::ErrorCode::InvalidState, "recorder is already recording"));
  }
  auto& configured = std::get<RecorderStage::Configured>(stage_.value);
  // A configured stage that holds no pipeline fails here without touching libobs.
  if (!configured.pipeline) return std::unexpected(no_pipeline());
  // libobs hands packets to the file muxer's process through a pipe (fwrite): a muxer that
  // died must be a write error that stops the output, not a SIGPIPE that ends the recorder
  // (the executable ignores it from its start; this is for every other user of the recorder).
  platform::ignore_broken_pipes();
  const auto& file = configured.pipeline->file_path;
  std::set<pid_t> children;
  // Only a file output gets the writability check and the snapshot of existing child processes.
  // Taking the snapshot before the output starts lets find_new tell the new muxer apart from
  // children that already existed.
  if (file) {
    if (auto writable = check_writable(*file); !writable) {
      return std::unexpected(
          std::move(writable.error()).context("failed to start recording output"));
    }
    children = platform::child_process_ids();
  }
  // The muxer process libobs starts here ignores the terminal's Ctrl-C (see
  // platform/stop_signals.h) and inherits none of our descriptors.
  platform::keep_descriptors_from_children();
  // A failed start leaves the stage Configured with its pipeline still held, because nothing has
  // been moved yet.
  auto started = configured.pipeline->output.start();
  if (!started) {
    return std::unexpected(obs_error(started.error()).context("failed to start recording output"));
  }
  // libobs starts the muxer inside obs_output_start; its shell's command line and the
  // muxer's hold the private folder of the link it writes through.
  std::optional<platform::ChildProcess> muxer;
  // The muxer is searched for only when the pipeline has a muxer link. It stays empty when
  // find_new matches nothing.
  if (const auto& link = configured.pipeline->muxer_path) {
    muxer = platform::ChildProcess::find_new(children, link->folder());
  }
  // The pipeline and the muxer handle move into the Recording stage. take_muxer_process can later
  // hand the muxer out once.
  stage_.value = RecorderStage::Recording{std::move(configured.pipeline), std::move(muxer)};
  return {};
}

std::expected<void, support::Error> Recorder::stop() {
  // stop only asks libobs to begin stopping and returns without waiting; the output's stop and
  // deactivate signals report how it ends. The active check and the stop request are two separate
  // OBS-thread calls.
  auto pipeline = recording_pipeline();
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  const auto& output = pipeline->get().output;
  auto active = lumbra::run_on_obs_thread(
      output.runtime(), [ptr = output.as_ptr()] { return obs_output_active(ptr.get()); });
  if (!active)
    return std::unexpected(invocation(active.error(), "failed to query output active state"));
  // An output that is not active is refused as InvalidState and is not asked to stop.
  if (!*active) return std::unexpected(coded(tt::ErrorCode::InvalidState, "output is not active"));
  auto stopped = lumbra::run_on_obs_thread(output.runtime(),
                                           [ptr = output.as_ptr()] { obs_output_stop(ptr.get()); });
  if (!stopped)
    return std::unexpected(invocation(stopped.error(), "failed to initiate output stop"));
  return {};
}

std::expected<void, support::Error> Recorder::force_stop() {
  auto pipeline = recording_pipeline();
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  const auto& output = pipeline->get().output;
  // A force stop that reaches an output whose own stop has just ended leaves libobs 29
  // waiting for good for a stop that never comes: the output's release then never returns
  // (measured: a preparation blocked in obs_output_release after a force stop sent 5 ms
  // after libobs had ended the stop by itself). An output no longer active has nothing left
  // to force; its stop outcome arrives as usual.
  auto stopped = lumbra::run_on_obs_thread(output.runtime(), [ptr = output.as_ptr()] {
    if (obs_output_active(ptr.get())) obs_output_force_stop(ptr.get());
  });
  if (!stopped) return std::unexpected(invocation(stopped.error(), "failed to force-stop output"));
  return {};
}

// Only a file output during recording can be full; any other case returns false without touching
// the file system.
bool Recorder::file_output_full() {
  PreparedPipeline* pipeline = stage_.pipeline();
  if (!stage_.is_recording() || pipeline == nullptr || !pipeline->file_path) return false;
  return platform::file_system_full(*pipeline->file_path);
}

std::optional<std::string> Recorder::file_output_fault() {
  auto* recording = std::get_if<RecorderStage::Recording>(&stage_.value);
  if (recording == nullptr || !recording->pipeline || !recording->pipeline->file_path)
    return std::nullopt;
  const auto& file = *recording->pipeline->file_path;
  // A missing file is a fault only if it was seen before or its folder is also missing. A missing
  // file in an existing folder is taken as not yet created. For example, "out.mkv" has no parent
  // path, so "." is the folder checked.
  if (platform::file_presence(file) == platform::FilePresence::Missing) {
    const auto folder = file.has_parent_path() ? file.parent_path() : ".";
    if (recording->file_seen || platform::file_presence(folder) == platform::FilePresence::Missing)
      return std::string(kFileGone);
    return std::nullopt;  // not made yet
  }
  // Set on the first check that finds the file, so a later disappearance reports kFileGone.
  recording->file_seen = true;
  // A full file system is reported with the same text as an output stopped for lack of space.
  if (file_output_full()) return output_stop_failure(lumbra::ObsOutputStopCode::NoSpace);
  return std::nullopt;
}

std::optional<std::string> Recorder::recorded_file_fault() {
  PreparedPipeline* pipeline = stage_.pipeline();
  if (pipeline == nullptr || !pipeline->file_path) return std::nullopt;
  // Works in any stage that holds a pipeline with a file, and checks the file against the
  // pipeline's audio track count.
  return playable_file_fault(*pipeline->file_path, pipeline->encoders.audio_tracks);
}

std::optional<platform::ChildProcess> Recorder::take_muxer_process() {
  auto* recording = std::get_if<RecorderStage::Recording>(&stage_.value);
  if (recording == nullptr) return std::nullopt;
  // exchange hands the muxer out once; every later call gets nullopt.
  return std::exchange(recording->muxer, std::nullopt);
}

std::expected<OutputFrameCounters, support::Error> Recorder::stats() {
  auto pipeline = recording_pipeline();
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  const auto& output = pipeline->get().output;
  // All six counters are read inside one OBS-thread call. The output's own counters are clamped,
  // while the global video and render counters are returned as libobs gives them.
  auto counters = lumbra::run_on_obs_thread(output.runtime(), [ptr = output.as_ptr()] {
    video_t* video = obs_get_video();
    return OutputFrameCounters{non_negative(obs_output_get_total_frames(ptr.get())),
                               non_negative(obs_output_get_frames_dropped(ptr.get())),
                               video_output_get_total_frames(video),
                               video_output_get_skipped_frames(video),
                               obs_get_total_frames(),
                               obs_get_lagged_frames()};
  });
  if (!counters)
    return std::unexpected(invocation(counters.error(), "failed to query output stats"));
  return *counters;
}

std::expected<VideoSize, support::Error> Recorder::applied_video_size() {
  // Needs only a started context, not a pipeline. A fake backend's null context is reported as
  // no_pipeline.
  lumbra::ObsContext* context = obs_context();
  if (context == nullptr) return std::unexpected(no_pipeline());
  auto info = lumbra::run_on_obs_thread(context->runtime(), []() -> std::optional<obs_video_info> {
    obs_video_info video{};
    // A failed video-info read means video is not initialised. It returns nullopt, so it is told
    // apart from a failed OBS-thread call below.
    if (!obs_get_video_info(&video)) return std::nullopt;
    return video;
  });
  if (!info)
    return std::unexpected(invocation(info.error(), "failed to query applied video dimensions"));
  if (!*info) return std::unexpected(support::Error::msg("OBS video pipeline is not initialized"));
  // A zero width or height is refused, so callers never receive a 0 dimension.
  if ((*info)->output_width == 0 || (*info)->output_height == 0) {
    return std::unexpected(support::Error::msg("OBS reported zero applied video dimensions"));
  }
  return VideoSize{(*info)->output_width, (*info)->output_height};
}

std::expected<StopSignalReceivers, support::Error> Recorder::stop_signal_receivers() {
  PreparedPipeline* pipeline = stage_.pipeline();
  // Unlike stop and stats, this is allowed in any stage except unconfigured, so receivers can be
  // registered while the stage is Configured.
  if (stage_.is_unconfigured()) {
    return std::unexpected(coded(tt::ErrorCode::InvalidState, std::string(kNotRecording)));
  }
  if (pipeline == nullptr) return std::unexpected(no_pipeline());
  const auto& signals = pipeline->output.signal_manager();
  // The stop receiver is made before the deactivate receiver. If deactivate fails, the stop
  // receiver already made is dropped when the error returns.
  auto stop = lumbra::stop_receiver(signals);
  if (!stop) {
    return std::unexpected(
        obs_error(stop.error()).context("failed to register for the output stop signal"));
  }
  auto deactivate = lumbra::deactivate_receiver(signals);
  if (!deactivate) {
    return std::unexpected(obs_error(deactivate.error())
                               .context("failed to register for the output deactivate signal"));
  }
  // released asks the OBS thread whether both the output and the video are idle. A failed call
  // counts as released, so a failed call never keeps a waiting caller waiting.
  auto released = [runtime = pipeline->output.runtime(), output = pipeline->output.as_ptr()] {
    auto idle = lumbra::run_on_obs_thread(
        runtime, [raw = output.get()] { return !obs_output_active(raw) && !obs_video_active(); });
    return !idle || *idle;
  };
  return StopSignalReceivers{std::move(*stop), std::move(*deactivate), std::move(released)};
}

std::expected<lumbra::PacketCallbackRegistration, support::Error>
Recorder::add_output_packet_callback(lumbra::PacketCallback callback) {
  PreparedPipeline* pipeline = stage_.pipeline();
  if (stage_.is_unconfigured()) {
    return std::unexpected(
        coded(tt::ErrorCode::InvalidState,
              "add_output_packet_callback requires prepare() to have been called first"));
  }
  if (pipeline == nullptr) return std::unexpected(no_pipeline());
  // Registration needs only a prepared pipeline, so callbacks can be attached before start.
  auto registration = lumbra::register_packet_callback(pipeline->output, std::move(callback));
  if (!registration) {
    return std::unexpected(
        obs_error(registration.error()).context("failed to register output packet callback"));
  }
  return std::move(*registration);
}

std::expected<tt::CapturedFrame, support::Error> Recorder::capture_frame(
    const tt::CaptureFrameRequest& request) {
  lumbra::ObsContext* context = obs_context();
  if (context == nullptr) return std::unexpected(no_pipeline());
  lumbra::RawVideoCallbackOptions options;
  // The scale is set only when the request gives one. A divisor of 1 offers every frame, and the
  // wait is bounded by the request's timeout in milliseconds.
  if (request.scale)
    options.scale = lumbra::RawVideoScale{request.scale->width, request.scale->height};
  options.frame_rate_divisor = 1;
  options.format = raw_format(request.format);
  auto frame = context->capture_frame(options, lumbra::FrameCaptureWait(request.timeout_ms));
  if (!frame)
    return std::unexpected(obs_error(frame.error()).context("failed to capture a raw video frame"));
  tt::CapturedFrame captured;
  captured.format = frame_format(frame->format);
  captured.width = frame->width;
  captured.height = frame->height;
  // The stride is libobs's line size, which can be larger than width times bytes per pixel.
  captured.stride = frame->linesize;
  captured.timestamp_ns = frame->timestamp;
  // The pixel bytes are carried as base64 text.
  captured.data = tt::base64_encode(frame->data);
  return captured;
}

std::expected<tt::SceneStatus, support::Error> Recorder::scene_status() {
  PreparedPipeline* pipeline = stage_.pipeline();
  if (stage_.is_unconfigured()) {
    return std::unexpected(coded(tt::ErrorCode::InvalidState, "recorder has no prepared scene"));
  }
  if (pipeline == nullptr) return std::unexpected(no_pipeline());
  // Copies: the closure may run after a caller that gave up on the OBS thread moved on.
  std::vector<std::pair<tt::SourceRole, lumbra::ObsSourceRef>> sources{
      {tt::SourceRole::Target, pipeline->target_source}};
  for (const auto& audio : pipeline->audio_sources)
    sources.emplace_back(tt::SourceRole::Audio, audio);
  // The target comes first, then the audio sources in pipeline order. The first source that fails
  // ends the whole status with its error.
  auto read =
      lumbra::run_on_obs_thread(pipeline->target_source.runtime(),
                                [sources]() -> std::expected<tt::SceneStatus, support::Error> {
                                  tt::SceneStatus status;
                                  // The timestamp is taken on the OBS thread when reading begins,
                                  // before any source is queried.
                                  status.read_at_unix_ms = unix_millis_now();
                                  for (const auto& [role, source] : sources) {
                                    auto entry = source_status(source, role);
                                    if (!entry) return std::unexpected(std::move(entry.error()));
                                    status.sources.push_back(std::move(*entry));
                                  }
                                  return status;
                                });
  // A failed OBS-thread call becomes an invocation error with no extra context, unlike the other
  // queries in this file.
  if (!read) return std::unexpected(obs_error(lumbra::into_invocation_error(read.error())));
  return std::move(*read);
}

}  // namespace recorder
