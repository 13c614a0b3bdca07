#include "recorder/scene.h"

#include <fmt/format.h>
#include <obs/obs.h>

#include <chrono>
#include <utility>

#include "log.h"
#include "lumbra/runtime.h"
#include "lumbra/sources/frame_source.h"
#include "recorder/capture_sources.h"
#include "recorder/coded_error.h"
#include "recorder/lumbra_backend.h"
#include "recorder/outputs.h"
#include "recorder/recorder.h"

namespace recorder {

namespace tt = tolvar_transport;

namespace {

constexpr std::string_view kLogTarget = "tolvar_recorder::recorder";

template <class T>
std::expected<T, support::Error> or_obs(std::expected<T, lumbra::ObsWrapperError> result) {
  if (!result) return std::unexpected(obs_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

std::string_view audio_kind_name(const tt::AudioInputSetting& input) {
  static constexpr std::string_view kNames[] = {"DesktopOutput", "InputDevice",
                                                "ApplicationOutput"};
  return kNames[input.index()];
}

std::string output_descriptor(const tt::ResolvedOutputSettings& output) {
  return std::visit([](const auto& o) { return o.descriptor; }, output);
}

speaker_layout speakers(tt::ChannelLayout layout) {
  switch (layout) {
    case tt::ChannelLayout::Mono: return SPEAKERS_MONO;
    case tt::ChannelLayout::Surround51: return SPEAKERS_5POINT1;
    case tt::ChannelLayout::Surround71: return SPEAKERS_7POINT1;
    case tt::ChannelLayout::Stereo: break;
  }
  return SPEAKERS_STEREO;
}

// libobs fixes its audio format at start-up (48 kHz stereo); what resolution promised is
// applied here, while no source of an earlier pipeline is left and no output is active.
// Unchanged formats are left alone: a reset restarts libobs's audio thread.
std::expected<void, support::Error> reset_audio(const lumbra::ObsContext& context,
                                                const tt::ResolvedAudioSettings& audio) {
  auto reset = lumbra::run_on_obs_thread(
      context.runtime(), [rate = audio.sample_rate_hz, layout = speakers(audio.channel_layout)] {
        obs_audio_info current{};
        if (obs_get_audio_info(&current) && current.samples_per_sec == rate &&
            current.speakers == layout) {
          return true;
        }
        obs_audio_info2 info{};
        info.samples_per_sec = rate;
        info.speakers = layout;
        return obs_reset_audio2(&info);
      });
  if (!reset) return std::unexpected(obs_error(lumbra::into_invocation_error(reset.error())));
  if (!*reset) return std::unexpected(support::Error::msg("libobs refused the audio format"));
  return {};
}

std::expected<lumbra::ObsSourceRef, support::Error> create_target(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene, const CapturePlan& plan,
    platform::Platform& platform, std::shared_ptr<CaptureWindowRetry>& retry) {
  if (const auto* monitor = std::get_if<tt::MonitorSourceSettings>(&plan.target)) {
    if (!plan.monitor) return std::unexpected(support::Error::msg("no monitor was resolved"));
    return create_monitor_source(context, scene, *monitor, *plan.monitor);
  }
  if (const auto* window = std::get_if<tt::WindowSourceSettings>(&plan.target)) {
    return create_window_source(context, scene, *window, platform, &retry);
  }
  return create_game_source(context, scene, std::get<tt::GameSourceSettings>(plan.target), platform,
                            &retry);
}

// How long a preparation waits for a window capture's first picture besides two of the
// canvas's frame periods (a first read that missed is tried again a period later). The
// first read takes milliseconds; the bound only keeps a wedged read from holding the
// preparation.
constexpr std::chrono::milliseconds kFirstPictureWait{2000};

// A window capture whose window was on screen when the capture was made shows it from the
// recording's first frame: the preparation waits, bounded, until the capture has handed
// libobs its first picture (or found no window). libobs takes a picture handed over before
// a video tick into that tick's frame, so a recording started once the preparation has
// answered begins with the window, at any frame rate; without the wait, a capture's first
// picture came a frame period or two after its making, a whole second at 1 fps. Past the
// bound the preparation goes on, and the recording may begin black.
void await_first_window_picture(const lumbra::ObsSourceRef& target,
                                const tt::ResolvedVideoSettings& video) {
  const auto period = video.fps_num > 0 && video.fps_den > 0
                          ? std::chrono::milliseconds(1000LL * video.fps_den / video.fps_num)
                          : std::chrono::milliseconds(0);
  const auto bound = kFirstPictureWait + 2 * period;
  const auto asked = std::chrono::steady_clock::now();
  auto first = lumbra::await_first_frame(target, bound);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  if (!first) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "could not wait for the window capture's first picture; the recording "
                       "may begin black",
                       {{"error", obs_error(first.error()).to_string()}});
  } else if (*first == lumbra::FirstFrame::Pending) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "window capture showed no picture within its bound; the recording may "
                       "begin black",
                       {{"bound_ms", static_cast<std::uint64_t>(bound.count())}});
  } else {
    const std::string_view outcome = *first == lumbra::FirstFrame::Shown  ? "shown"
                                     : *first == lumbra::FirstFrame::Gone ? "no window"
                                                                          : "not read by us";
    support::log_event(
        support::Level::Debug, kLogTarget, "window capture's first picture",
        {{"outcome", outcome}, {"waited_ms", static_cast<std::uint64_t>(waited.count())}});
  }
}

std::expected<lumbra::ObsSourceRef, support::Error> create_audio(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene,
    const tt::AudioSourceSetting& declared, const tt::ResolvedAudioSource& resolved) {
  if (const auto* app = std::get_if<tt::audio_input_setting::ApplicationOutput>(&declared.input)) {
    if (!resolved.window) {
      return std::unexpected(
          support::Error::msg("resolved application audio source requires a window"));
    }
    return create_application_audio_source(context, scene, resolved.id, *resolved.window,
                                           app->priority);
  }
  const bool desktop =
      std::holds_alternative<tt::audio_input_setting::DesktopOutput>(declared.input);
  const bool timing =
      desktop ? std::get<tt::audio_input_setting::DesktopOutput>(declared.input).use_device_timing
              : std::get<tt::audio_input_setting::InputDevice>(declared.input).use_device_timing;
  return create_audio_device_source(
      context, scene,
      desktop ? platform::CaptureKind::DesktopAudio : platform::CaptureKind::InputAudio,
      resolved.id, resolved.device_id.value_or("default"), timing);
}

}  // namespace

std::uint32_t audio_source_mixers(std::size_t position, std::size_t tracks) {
  if (position < tracks) return 1u | (1u << (position + 1));
  return 1u;
}

PreparedPipeline* RecorderStage::pipeline() {
  if (auto* configured = std::get_if<Configured>(&value)) {
    return configured->pipeline ? &*configured->pipeline : nullptr;
  }
  if (auto* recording = std::get_if<Recording>(&value)) {
    return recording->pipeline ? &*recording->pipeline : nullptr;
  }
  return nullptr;
}

lumbra::ObsContext* Recorder::obs_context() {
  return backend_->obs_context();
}

std::optional<lumbra::ObsSceneHandle> Recorder::take_down_pipeline() {
  RecorderStage old{std::exchange(stage_.value, RecorderStage::Unconfigured{})};
  if (auto* unconfigured = std::get_if<RecorderStage::Unconfigured>(&old.value)) {
    return std::move(unconfigured->scene);
  }
  PreparedPipeline* pipeline = old.pipeline();
  if (pipeline == nullptr) return std::nullopt;
  // The scene outlives the pipeline (a copy shares it); the rest goes now, the output first,
  // and for good: the context keeps no copy of an output or service it made for us.
  std::optional<lumbra::ObsSceneHandle> scene = pipeline->scene;
  if (lumbra::ObsContext* context = obs_context()) {
    context->forget_output(pipeline->output);
    if (pipeline->service) context->forget_service(*pipeline->service);
  }
  old.value = RecorderStage::Unconfigured{};
  return scene;
}

std::expected<PreparedPipeline, support::Error> Recorder::build_pipeline(
    lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene,
    const tt::RecorderSettings& settings, const SettingsResolution& resolution, VideoSize& size) {
  if (auto cleared = scene.remove_all_sources(); !cleared) {
    return std::unexpected(
        obs_error(cleared.error()).context("failed to clear main scene sources"));
  }
  // The last scene's sources are gone from libobs before any of the new ones is made.
  if (auto destroyed = context.wait_for_destroyed_objects(); !destroyed) {
    return std::unexpected(
        obs_error(destroyed.error()).context("failed to wait for the last scene's sources"));
  }
  if (auto audio = reset_audio(context, resolution.resolved.audio); !audio) {
    return std::unexpected(std::move(audio.error()));
  }
  std::shared_ptr<CaptureWindowRetry> window_retry;
  auto target = create_target(context, scene, resolution.capture, *platform_, window_retry);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto routed = target->set_audio_mixers(kTargetMixers); !routed) {
    return std::unexpected(
        obs_error(routed.error()).context("failed to route target audio to the master track"));
  }
  std::vector<lumbra::ObsSourceRef> audio_sources;
  const auto& declared = settings.audio.sources;
  const auto& resolved = resolution.resolved.audio.sources;
  for (std::size_t i = 0; i < declared.size() && i < resolved.size(); ++i) {
    auto source = create_audio(context, scene, declared[i], resolved[i]);
    if (!source) return std::unexpected(std::move(source.error()));
    auto invalid = or_obs(source->is_invalid());
    if (!invalid) return std::unexpected(std::move(invalid.error()));
    if (*invalid) {
      return std::unexpected(
          support::Error::msg(fmt::format("audio source {} ({}) could not be created",
                                          resolved[i].id, audio_kind_name(declared[i].input))));
    }
    auto set = or_obs(source->set_volume(static_cast<float>(resolved[i].volume_percent) / 100.0f));
    if (set) set = or_obs(source->set_muted(resolved[i].muted));
    if (set)
      set = or_obs(
          source->set_audio_mixers(audio_source_mixers(i, resolution.encoders.audio_tracks)));
    if (!set) return std::unexpected(std::move(set.error()));
    audio_sources.push_back(std::move(*source));
  }
  auto created = create_output(context, settings.output);
  if (!created) return std::unexpected(std::move(created.error()));
  // A pipeline that fails from here on releases its output and service for good as well.
  auto abandon = [&](support::Error error) {
    context.forget_output(created->output);
    if (created->service) context.forget_service(*created->service);
    return std::unexpected(std::move(error));
  };
  auto encoders = configure_encoders(resolution.encoders, context, created->output);
  if (!encoders) return abandon(std::move(encoders.error()));
  auto applied = applied_video_size();
  if (!applied) return abandon(std::move(applied.error()));
  size = *applied;
  // A window matched now (no retry): its first picture is there before the answer.
  if (!std::holds_alternative<tt::MonitorSourceSettings>(resolution.capture.target) &&
      !window_retry) {
    await_first_window_picture(*target, resolution.resolved.video);
  }
  std::optional<std::filesystem::path> file_path;
  if (const auto* file = std::get_if<tt::output_settings::File>(&settings.output)) {
    file_path = file->path;
  }
  return PreparedPipeline{scene,
                          std::move(window_retry),
                          std::move(audio_sources),
                          std::move(*target),
                          std::move(created->service),
                          std::move(*encoders),
                          std::move(file_path),
                          std::move(created->muxer_path),
                          std::move(created->output)};
}

std::expected<PrepareOutcome, support::Error> Recorder::prepare(
    const tt::RecorderSettings& settings) {
  if (stage_.is_recording()) {
    return std::unexpected(coded(tt::ErrorCode::InvalidState, "cannot prepare while recording"));
  }
  lumbra::ObsContext* context = obs_context();
  if (context == nullptr) {
    return std::unexpected(support::Error::msg("no libobs context to prepare a scene in"));
  }
  auto outcome = resolve_settings(settings);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto* invalid = std::get_if<InvalidSettings>(&*outcome)) {
    return prepare_outcome::Invalid{std::move(invalid->diagnostics)};
  }
  const auto& resolution = std::get<SettingsResolution>(*outcome);
  if (auto reset = reset_video(resolution.resolved.video); !reset) {
    return std::unexpected(std::move(reset.error()));
  }

  auto scene = take_down_pipeline();
  if (!scene) {
    auto created = context->create_scene("main", 0);
    if (!created)
      return std::unexpected(obs_error(created.error()).context("failed to create main scene"));
    scene.emplace(std::move(*created));
  }
  VideoSize size;
  auto pipeline = build_pipeline(*context, *scene, settings, resolution, size);
  if (!pipeline) {
    stage_.value = RecorderStage::Unconfigured{std::move(scene)};
    return std::unexpected(std::move(pipeline.error()));
  }
  const ConfiguredEncoders encoders = pipeline->encoders;
  stage_.value = RecorderStage::Configured{std::move(*pipeline)};
  store_settings(settings);
  support::log_event(support::Level::Info, kLogTarget, "selected recording encoders",
                     {{"video_tier", video_tier_name(encoders.video_tier)},
                      {"video_encoder", encoders.video_encoder},
                      {"audio_encoder", encoders.audio_encoder},
                      {"audio_tracks", encoders.audio_tracks}});
  return prepare_outcome::Prepared{output_descriptor(resolution.resolved.output), size.first,
                                   size.second};
}

}  // namespace recorder
