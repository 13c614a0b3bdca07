/*
 * Builds the libobs output for a declared destination and binds the plan's encoders to it.
 * `create_output` dispatches on the settings variant: a file goes to `create_file_output`, while
 * RTMP and WHIP share `create_stream_output`, driven by a `StreamKind` table of type ids and
 * failure texts. `configure_encoders` writes the video settings from the plan's rate control,
 * attaches the video encoder, then attaches one audio encoder per track. Each step returns on its
 * first failure, wrapping the OBS-layer error with context text.
 */
#include "recorder/outputs.h"

#include <fmt/format.h>

#include <variant>

#include "lumbra/data/obs_data.h"
#include "lumbra/utils/obs_string.h"
#include "platform/muxer_path.h"
#include "recorder/coded_error.h"
#include "recorder/lumbra_backend.h"

namespace recorder {

namespace tt = tolvar_transport;

namespace {

// Used by both `file_output_type` and the type check in `create_file_output`; every format except
// hybrid MP4 maps to this type.
constexpr std::string_view kMuxerOutputType = "ffmpeg_muxer";
// Without delay_moov: the muxer gets the encoders' headers before the first packet, so the
// empty moov can go out at once. With delay_moov, Debian's obs-ffmpeg-mux 29 hangs for good
// in its exit in about 4 stops of 10 that come before the first fragment (the first ~2 s),
// with nothing written: the recording is lost.
constexpr std::string_view kFragmentedMp4MuxerSettings = "movflags=frag_keyframe+empty_moov";

// Turns an OBS-layer failure into a `support::Error` carrying `context_text`; on success the value
// is moved out.
template <class T>
std::expected<T, support::Error> or_error(std::expected<T, lumbra::ObsWrapperError> result,
                                          std::string_view context_text) {
  if (!result) return std::unexpected(obs_error(result.error()).context(std::string(context_text)));
  return std::move(*result);
}

// Like `or_error`, but for a single settings write, and it adds no context text.
std::expected<void, support::Error> written(const lumbra::ObsData::SetResult& result) {
  if (!result) return std::unexpected(obs_error(result.error()));
  return {};
}

std::expected<CreatedOutput, support::Error> create_file_output(
    const lumbra::ObsContext& context, const tt::output_settings::File& file) {
  auto settings = or_error(context.new_data(), "failed to allocate output settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  // libobs's own muxer gets its file through a shell: it is handed a link that the shell
  // leaves as it is. libobs writes the hybrid MP4 itself (a path that is not valid UTF-8
  // reaches it with U+FFFD in place of the bad bytes).
  std::optional<platform::MuxerPath> muxer_path;
  // Holds either the muxer link's output path or the lossy UTF-8 form of the declared path,
  // depending on the output type.
  std::string path;
  if (file_output_type(file.format) == kMuxerOutputType) {
    auto made = platform::MuxerPath::create(file.path);
    if (!made) {
      return std::unexpected(std::move(made.error()).context("failed to create file output"));
    }
    // The output path is read before `made` is moved into `muxer_path`, because `*made` is
    // moved-from afterwards.
    path = made->output_path();
    // The link is returned in `CreatedOutput` instead of being dropped here, so it stays alive
    // alongside the output.
    muxer_path.emplace(std::move(*made));
  } else {
    path = lumbra::lossy_utf8(file.path.native());
  }
  auto path_written = written(settings->set_string("path", path));
  if (!path_written) return std::unexpected(std::move(path_written.error()));
  // Only fragmented MP4 gets `muxer_settings`; every other muxer format keeps the muxer's
  // defaults.
  if (file.format == tt::RecordingFormat::FragmentedMp4) {
    auto muxer = written(settings->set_string("muxer_settings", kFragmentedMp4MuxerSettings));
    if (!muxer) return std::unexpected(std::move(muxer.error()));
  }
  // The settings object is moved into the creation info. A file output has no service, so the
  // result carries `std::nullopt` in that slot.
  auto output =
      or_error(context.create_output(lumbra::ObsObjectInfo(
                   file_output_type(file.format), "recording-output", std::move(*settings))),
               "failed to create file output");
  if (!output) return std::unexpected(std::move(output.error()));
  return CreatedOutput{std::move(*output), std::nullopt, std::move(muxer_path)};
}

// Per-protocol type ids and failure texts. `creation_code` tags only service and output creation
// failures; a bind failure is never coded.
struct StreamKind {
  std::string_view service_type;
  std::string_view output_type;
  std::string_view service_failure;
  std::string_view output_failure;
  std::string_view bind_failure;
  std::optional<tt::ErrorCode> creation_code;  // for the service and output creation
};

// RTMP carries no creation code, so its creation failures stay uncoded.
constexpr StreamKind kRtmp{"rtmp_custom",
                           "rtmp_output",
                           "failed to create rtmp_custom service",
                           "failed to create rtmp_output",
                           "failed to bind service to rtmp_output",
                           std::nullopt};
constexpr StreamKind kWhip{
    "whip_custom",
    "whip_output",
    "failed to create whip_custom service (is the obs-webrtc plugin installed?)",
    "failed to create whip_output (is the obs-webrtc plugin installed?)",
    "failed to bind service to whip_output",
    tt::ErrorCode::Unsupported};

// Wraps the OBS error with `text`, then adds the kind's code when it has one. For example, a
// missing `whip_output` type yields an `Unsupported` error, while the same failure for RTMP stays
// uncoded.
support::Error creation_error(const StreamKind& kind, const lumbra::ObsWrapperError& error,
                              std::string_view text) {
  auto chain = obs_error(error).context(std::string(text));
  if (kind.creation_code) return coded(*kind.creation_code, std::move(chain));
  return chain;
}

// `entries` are the service's settings, written in order.
std::expected<CreatedOutput, support::Error> create_stream_output(
    const lumbra::ObsContext& context, const StreamKind& kind,
    const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  auto settings = or_error(context.new_data(), "failed to allocate service settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Entries are written in the caller's order, and any failed write stops before the service is
  // created.
  for (const auto& [key, value] : entries) {
    auto entry = written(settings->set_string(key, value));
    if (!entry) return std::unexpected(std::move(entry.error()));
  }
  auto service = context.create_service(
      lumbra::ObsObjectInfo(kind.service_type, "stream-service", std::move(*settings)));
  if (!service) return std::unexpected(creation_error(kind, service.error(), kind.service_failure));
  // The output is created without settings of its own; the server address and credentials live
  // only in the service.
  auto output = context.create_output(lumbra::ObsObjectInfo(kind.output_type, "stream-output"));
  if (!output) return std::unexpected(creation_error(kind, output.error(), kind.output_failure));
  // Binding needs both objects to exist. On a bind failure, the service and output created above
  // are dropped with the locals.
  auto bound = output->set_service(*service);
  if (!bound)
    return std::unexpected(obs_error(bound.error()).context(std::string(kind.bind_failure)));
  return CreatedOutput{std::move(*output), std::move(*service), std::nullopt};
}

std::expected<void, support::Error> write_extras(lumbra::ObsData& settings,
                                                 std::span<const ExtraEncoderSetting> extras) {
  for (const auto& extra : extras) {
    auto result = std::visit(
        [&](const auto& value) -> lumbra::ObsData::SetResult {
          // The alternative held by `extra.value` decides the call: a `string_view` goes to
          // `set_string`, and any other alternative goes to `set_int`.
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string_view>) {
            return settings.set_string(extra.obs_key, value);
          } else {
            return settings.set_int(extra.obs_key, value);
          }
        },
        extra.value);
    if (!result) return std::unexpected(obs_error(result.error()));
  }
  return {};
}

std::expected<void, support::Error> write_video_settings(lumbra::ObsData& settings,
                                                         const EncoderPlan& plan) {
  const auto& row = *plan.video;
  // Seeded with a success value so that each later write runs only while the previous one
  // succeeded. The error reported at the end is therefore the first failing write.
  lumbra::ObsData::SetResult result = std::ref(settings);
  // CBR writes its bitrate under the row's bitrate key. Any other rate control is taken as
  // `Quality` and writes its level under the row's quality key.
  if (const auto* cbr = std::get_if<tt::resolved_rate_control::Cbr>(&plan.rate_control)) {
    result = settings.set_string("rate_control", "CBR");
    if (result) result = settings.set_int(row.bitrate.obs_key, cbr->bitrate_kbps);
  } else {
    const auto& quality = std::get<tt::resolved_rate_control::Quality>(plan.rate_control);
    // VideoToolbox calls its constant-quality mode CRF; every other encoder here CQP.
    const bool videotoolbox = row.id.find("videotoolbox") != std::string_view::npos;
    result = settings.set_string("rate_control", videotoolbox ? "CRF" : "CQP");
    if (result) result = settings.set_int(row.quality.obs_key, quality.level);
  }
  // The keyframe interval, in seconds, is written in both rate-control modes.
  if (result) result = settings.set_int(row.keyframe.obs_key, plan.keyframe_interval_seconds);
  if (!result) return std::unexpected(obs_error(result.error()));
  // The row's own extra settings go first, then the settings derived from the plan's frame rate;
  // either failure ends the write.
  if (auto extras = write_extras(settings, row.extra_settings); !extras) return extras;
  return write_extras(settings, row.frame_rate_settings(plan.frame_rate));
}

std::expected<void, support::Error> attach_audio_encoder(const EncoderPlan& plan,
                                                         const lumbra::ObsContext& context,
                                                         const lumbra::ObsOutputRef& output,
                                                         std::size_t track) {
  const auto& row = *plan.audio;
  auto settings = or_error(context.new_data(), "failed to allocate audio encoder settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The bitrate is written first, and the extras only if it succeeded. Either failure receives the
  // same context text below.
  auto bitrate = settings->set_int(row.bitrate.obs_key, plan.audio_bitrate_kbps);
  std::expected<void, support::Error> filled = bitrate
                                                   ? write_extras(*settings, row.extra_settings)
                                                   : std::unexpected(obs_error(bitrate.error()));
  if (!filled) {
    return std::unexpected(
        std::move(filled.error()).context("failed to write audio encoder settings"));
  }
  // Each track gets its own encoder name; for example, `encoder_name` "aac" on track 2 gives
  // "aac-track2".
  auto name = fmt::format("{}-track{}", row.encoder_name, track);
  auto encoder = output.create_and_set_audio_encoder(
      lumbra::ObsObjectInfo(row.id, name, std::move(*settings)), track);
  if (!encoder) {
    return std::unexpected(
        obs_error(encoder.error())
            .context(fmt::format("failed to attach audio encoder {} for track {}", row.id, track)));
  }
  return {};
}

}  // namespace

// Hybrid MP4 is recorded by libobs's "mp4_output"; every other format goes through the external
// muxer type.
std::string_view file_output_type(tt::RecordingFormat format) {
  return format == tt::RecordingFormat::HybridMp4 ? "mp4_output" : kMuxerOutputType;
}

std::expected<CreatedOutput, support::Error> create_output(const lumbra::ObsContext& context,
                                                           const tt::OutputSettings& settings) {
  // The variant is tested for File, then Stream; anything else is taken to be Whip.
  if (const auto* file = std::get_if<tt::output_settings::File>(&settings)) {
    return create_file_output(context, *file);
  }
  if (const auto* stream = std::get_if<tt::output_settings::Stream>(&settings)) {
    // Neither value is trimmed: resolution only refuses ones that are blank.
    return create_stream_output(context, kRtmp, {{"server", stream->url}, {"key", stream->key}});
  }
  const auto& whip = std::get<tt::output_settings::Whip>(settings);
  std::vector<std::pair<std::string_view, std::string_view>> entries{{"server", whip.url}};
  // "server" is always written; "bearer_token" is written only when a token was given.
  if (whip.bearer_token) entries.emplace_back("bearer_token", *whip.bearer_token);
  return create_stream_output(context, kWhip, entries);
}

std::expected<ConfiguredEncoders, support::Error> configure_encoders(
    const EncoderPlan& plan, const lumbra::ObsContext& context,
    const lumbra::ObsOutputRef& output) {
  // Expects `plan.video` and `plan.audio` (the latter used in `attach_audio_encoder` and below) to
  // be set, since both are dereferenced without a check.
  const auto& video = *plan.video;
  auto settings = or_error(context.new_data(), "failed to allocate video encoder settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (auto filled = write_video_settings(*settings, plan); !filled) {
    return std::unexpected(
        std::move(filled.error()).context("failed to write video encoder settings"));
  }
  auto encoder = output.create_and_set_video_encoder(
      lumbra::ObsObjectInfo(video.id, video.encoder_name, std::move(*settings)));
  if (!encoder) {
    return std::unexpected(
        obs_error(encoder.error())
            .context(fmt::format("failed to attach video encoder {}", video.id)));
  }
  // The bound is inclusive: tracks 0 through `audio_tracks` each get an encoder. For example,
  // `audio_tracks` 1 attaches tracks 0 and 1, and a failure on any track stops the loop.
  for (std::size_t track = 0; track <= plan.audio_tracks; ++track) {
    if (auto attached = attach_audio_encoder(plan, context, output, track); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
  }
  // The reported track count is `audio_tracks + 1`, matching the number of encoders the loop
  // attached.
  return ConfiguredEncoders{std::string(plan.audio->id), plan.audio_tracks + 1,
                            std::string(video.id), video.family};
}

}  // namespace recorder
