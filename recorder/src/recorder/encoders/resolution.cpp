/*
 * Turns a client's encoder settings into a plan built from the fixed profile tables, and reports
 * which table rows libobs has registered. encoder_capabilities asks the backend for its encoder
 * ids and keeps the table rows among them, in table order. resolve_encoders picks a video row and
 * an audio row from that capability list and settles rate control, keyframe interval and audio
 * bitrate within the rows' bounds. It records every problem as an error diagnostic instead of
 * stopping at the first one. assemble_resolved_encoders and setting_descriptor turn a finished
 * plan or a numeric field into the transport types sent back to clients.
 */
#include "recorder/encoders/resolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace recorder {

namespace {

namespace tt = tolvar_transport;
using tt::DestinationKind;
using tt::DiagnosticCode;

// Diagnostic paths, named after the client setting each one blames.
constexpr std::string_view kVideoSelectionPath = "encoders.video.selection";
constexpr std::string_view kRateControlPath = "encoders.video.rate_control";
constexpr std::string_view kAudioSelectionPath = "encoders.audio.selection";

// The capability list holds only registered table rows, so this test also skips every row libobs
// lacks.
template <class Capability>
bool registered(const std::vector<Capability>& offered, std::string_view id) {
  return std::ranges::any_of(offered, [&](const auto& entry) { return entry.id == id; });
}

// The first registered row, by id when a selection names one, else the first that feeds
// the destination.
template <class Profile, class Capability>
const Profile* choose_profile(std::span<const Profile> rows, const std::vector<Capability>& offered,
                              const tt::EncoderSelection& selection, DestinationKind destination) {
  // With an id selection the destination is not consulted, so a named row that cannot feed it is
  // still returned and resolve_encoders reports it as incompatible. Without an id, table order
  // decides: on a stream obs_nvenc_av1_tex is skipped, being file only, and obs_nvenc_h264_tex is
  // taken. Null means nothing matched, including an id that is not in the table or not registered.
  const auto* wanted = std::get_if<tt::encoder_selection::Id>(&selection);
  for (const auto& row : rows) {
    if (!registered(offered, row.id)) continue;
    if (wanted ? row.id == wanted->id : row.allows(destination)) return &row;
  }
  return nullptr;
}

// The given value after the bounds test, or the field's default for `auto`.
std::optional<std::uint32_t> settle_numeric(const tt::NumericSetting& setting,
                                            const NumericFieldSpec& spec, std::string path,
                                            Diagnostics& diagnostics) {
  // Anything other than an explicit Value counts as `auto`: it takes the field's default without a
  // bounds test.
  const auto* given = std::get_if<tt::numeric_setting::Value>(&setting);
  if (!given) return spec.default_value;
  if (numeric_value_accepted(spec, given->value)) return given->value;
  // A nullopt result always follows a pushed diagnostic, so callers only pass the failure on.
  push_error_diagnostic(diagnostics, std::move(path), DiagnosticCode::InvalidNumericValue,
                        numeric_bounds_message(spec));
  return std::nullopt;
}

// Handles three cases in turn: explicit CBR, explicit constant quality, and automatic. Every
// nullopt return comes after a pushed diagnostic.
std::optional<tt::ResolvedRateControl> settle_rate_control(
    const tt::RateControlSetting& setting, const VideoEncoderProfile& profile,
    DestinationKind destination, const std::optional<OutputVideoFormat>& video,
    Diagnostics& diagnostics) {
  using Cbr = tt::resolved_rate_control::Cbr;
  using Quality = tt::resolved_rate_control::Quality;
  if (const auto* cbr = std::get_if<tt::rate_control_setting::Cbr>(&setting)) {
    // A row without CBR refuses an explicit CBR request on every destination, files included.
    if (!profile.cbr_allowed) {
      push_error_diagnostic(diagnostics, std::string(kRateControlPath),
                            DiagnosticCode::RateControlUnsupported,
                            std::string(diagnostic_text::kCbrUnsupported));
      return std::nullopt;
    }
    auto bitrate = settle_numeric(cbr->bitrate_kbps, profile.bitrate,
                                  "encoders.video.rate_control.bitrate_kbps", diagnostics);
    if (!bitrate) return std::nullopt;
    return tt::ResolvedRateControl{Cbr{*bitrate}};
  }
  if (const auto* quality = std::get_if<tt::rate_control_setting::Quality>(&setting)) {
    // Constant quality off a file is refused only on rows that can do CBR. The non-CBR rows, such
    // as VAAPI, have no other mode and so take quality on every destination.
    if (destination != DestinationKind::File && profile.cbr_allowed) {
      push_error_diagnostic(diagnostics, std::string(kRateControlPath),
                            DiagnosticCode::RateControlUnsupported,
                            std::string(diagnostic_text::kQualityFileOnly));
      return std::nullopt;
    }
    auto level = settle_numeric(quality->level, profile.quality,
                                "encoders.video.rate_control.level", diagnostics);
    if (!level) return std::nullopt;
    return tt::ResolvedRateControl{Quality{*level}};
  }
  // Automatic mode on a file, or on any row without CBR, uses the row's default quality level,
  // e.g. Quality{20} for NVIDIA H.264 on a file.
  if (destination == DestinationKind::File || !profile.cbr_allowed) {
    return tt::ResolvedRateControl{Quality{profile.quality.default_value}};
  }
  // On a stream or WHIP with a CBR row the bitrate follows the output format, e.g. 1920x1080 at
  // 60/1 gives 10000 kbps; with no known format it falls back to the row's default bitrate.
  auto bitrate = video ? automatic_bitrate_kbps(profile, *video) : profile.bitrate.default_value;
  return tt::ResolvedRateControl{Cbr{bitrate}};
}

// A rate the row's encoder cannot keep within libobs's bound is refused before anything
// starts: such a recording would fail seconds after its start.
void check_slowest_rate(const VideoEncoderProfile& profile,
                        const std::optional<OutputVideoFormat>& video, Diagnostics& diagnostics) {
  // A rate with a zero part has had its diagnostic from the video check.
  if (!video || video->fps_num == 0 || video->fps_den == 0 || profile.low_frame_rates == nullptr) {
    return;
  }
  // slower_than is strict and compares values without reducing, so a rate equal to the slowest one
  // passes: 2/4 against 1/2 is accepted and 1/3 is refused.
  const auto slowest = profile.low_frame_rates->slowest;
  if (!slower_than({video->fps_num, video->fps_den}, slowest)) return;
  // The message names the limit and the row label, e.g. "fps must be at least 1/2 for the SVT-AV1
  // video encoder".
  push_error_diagnostic(diagnostics, "video.fps", DiagnosticCode::InvalidFps,
                        fmt::format("fps must be at least {}/{} for the {} video encoder",
                                    slowest.num, slowest.den, profile.label));
}

// On overflow this returns the largest uint64 instead of a wrapped value; __builtin_mul_overflow
// is a GCC/Clang builtin that reports the overflow.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// The addition counterpart: it sticks at the largest uint64 instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// Copies the table's span into an owned vector for the capability entry.
std::vector<tt::DestinationKind> copy_destinations(std::span<const DestinationKind> kinds) {
  return {kinds.begin(), kinds.end()};
}

}  // namespace

// All four tests must pass. With the bitrate bounds 250..100000 in steps of 250, 6000 passes, 6100
// fails the step test and 100250 fails the upper bound.
bool numeric_value_accepted(const NumericFieldSpec& spec, std::uint32_t value) {
  return value != 0 && value >= spec.min && value <= spec.max && value % spec.step == 0;
}

// The text of an InvalidNumericValue diagnostic, built from the field's own label and bounds.
std::string numeric_bounds_message(const NumericFieldSpec& spec) {
  return fmt::format("{} must be between {} and {} in steps of {}", spec.label, spec.min, spec.max,
                     spec.step);
}

std::uint32_t automatic_bitrate_kbps(const VideoEncoderProfile& profile,
                                     const OutputVideoFormat& video) {
  // Client-given sizes and rates can make the product overflow 64 bits; saturating keeps
  // the result at the bitrate ceiling instead of wrapping to a tiny bitrate.
  const std::uint64_t area = saturating_mul(video.width, video.height);
  // Pixels per second, with a zero denominator treated as 1. For example, 1920x1080 at 60/1 gives
  // 124,416,000.
  const std::uint64_t pixel_rate =
      saturating_mul(area, video.fps_num) / std::max<std::uint64_t>(video.fps_den, 1);
  // The H.264 hardware family uses 80 kbps per million pixels per second; both AV1 families use
  // 50.
  const std::uint64_t factor = profile.family == VideoTier::H264Hardware ? 80 : 50;
  // Continuing the example: 124,416,000 × 80 / 1,000,000 = 9953 kbps before rounding.
  const std::uint64_t raw = saturating_mul(pixel_rate, factor) / 1000000;
  const std::uint64_t step = profile.bitrate.step;
  // Adding half a step and then cutting down to a multiple rounds to the nearest step: 9953 + 125
  // = 10078, and removing the remainder 78 leaves 10000.
  const std::uint64_t rounded = saturating_add(raw, step / 2);
  const std::uint64_t stepped = rounded - rounded % step;
  // The clamp raises tiny results to the minimum (1x1 at 1/1 rounds to 0 and returns 250). It also
  // caps saturated results at the maximum, so the narrowing cast cannot cut the value.
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(stepped, profile.bitrate.min, profile.bitrate.max));
}

// The video and audio checks run independently so that one call reports every problem. A plan is
// returned only when no diagnostic was pushed at all.
std::expected<EncoderPlan, Diagnostics> resolve_encoders(
    const tt::EncoderSettings& settings, const tt::EncoderCapabilities& capabilities,
    DestinationKind destination, const std::optional<OutputVideoFormat>& video,
    std::size_t declared_audio_sources) {
  Diagnostics diagnostics;
  EncoderPlan plan;

  const auto& video_settings = settings.video;
  plan.video = choose_profile(video_encoder_profiles(), capabilities.video,
                              video_settings.selection, destination);
  std::optional<tt::ResolvedRateControl> rate_control;
  std::optional<std::uint32_t> keyframe;
  if (!plan.video) {
    push_error_diagnostic(diagnostics, std::string(kVideoSelectionPath),
                          DiagnosticCode::VideoEncoderUnavailable,
                          std::string(diagnostic_text::kVideoEncoderUnavailable));
  } else {
    // This fires only when an id selection named a row that cannot feed this destination, because
    // automatic choice already filters on it.
    if (!plan.video->allows(destination)) {
      push_error_diagnostic(diagnostics, std::string(kVideoSelectionPath),
                            DiagnosticCode::VideoEncoderIncompatible,
                            std::string(diagnostic_text::kVideoEncoderIncompatible));
    }
    // Rate control, keyframe and frame-rate checks still run on an incompatible row, so their
    // diagnostics come in the same pass.
    rate_control = settle_rate_control(video_settings.rate_control, *plan.video, destination, video,
                                       diagnostics);
    keyframe = settle_numeric(video_settings.keyframe_interval_seconds, plan.video->keyframe,
                              "encoders.video.keyframe_interval_seconds", diagnostics);
    check_slowest_rate(*plan.video, video, diagnostics);
  }
  // The frame rate is kept whether or not a video row was found; frame_rate_settings reads it
  // later.
  if (video) plan.frame_rate = {video->fps_num, video->fps_den};

  const auto& audio_settings = settings.audio;
  plan.audio = choose_profile(audio_encoder_profiles(), capabilities.audio,
                              audio_settings.selection, destination);
  if (!plan.audio) {
    push_error_diagnostic(diagnostics, std::string(kAudioSelectionPath),
                          DiagnosticCode::AudioEncoderUnavailable,
                          std::string(diagnostic_text::kAudioEncoderUnavailable));
  } else {
    if (!plan.audio->allows(destination)) {
      push_error_diagnostic(diagnostics, std::string(kAudioSelectionPath),
                            DiagnosticCode::AudioEncoderIncompatible,
                            std::string(diagnostic_text::kAudioEncoderIncompatible));
    }
    // WHIP needs Opus. An AAC row named on WHIP gets this diagnostic beside its incompatibility
    // one.
    if (destination == DestinationKind::Whip && plan.audio->codec != tt::AudioCodec::Opus) {
      push_error_diagnostic(diagnostics, std::string(kAudioSelectionPath),
                            DiagnosticCode::WhipRequiresOpus,
                            std::string(diagnostic_text::kWhipRequiresOpus));
    }
    // The bitrate is stored only when it is valid; when it is not, settle_numeric has already
    // pushed the diagnostic.
    if (auto bitrate = settle_numeric(audio_settings.bitrate_kbps, plan.audio->bitrate,
                                      "encoders.audio.bitrate_kbps", diagnostics)) {
      plan.audio_bitrate_kbps = *bitrate;
    }
  }

  // The source limit is checked on every destination, even though only a file gets per-source
  // tracks.
  if (declared_audio_sources > kMaxAudioSources) {
    push_error_diagnostic(
        diagnostics, "audio.sources", DiagnosticCode::AudioSourceLimitExceeded,
        fmt::format("at most {} audio sources can be declared", kMaxAudioSources));
  }
  // Stream and WHIP carry only the master mix, so they get 0 tracks whatever the declared count.
  plan.audio_tracks = destination == DestinationKind::File ? declared_audio_sources : 0;

  // Any diagnostic fails the whole plan. The checks on the optionals also guard the dereferences
  // below.
  if (!diagnostics.empty() || !plan.video || !plan.audio || !rate_control || !keyframe) {
    return std::unexpected(std::move(diagnostics));
  }
  plan.rate_control = *rate_control;
  plan.keyframe_interval_seconds = *keyframe;
  return plan;
}

// Expects a plan from a successful resolve_encoders, with both profile pointers set. The reported
// names are the rows' labels.
tt::ResolvedEncoderSettings assemble_resolved_encoders(const EncoderPlan& plan) {
  tt::ResolvedEncoderSettings resolved;
  resolved.video.id = std::string(plan.video->id);
  resolved.video.name = std::string(plan.video->label);
  resolved.video.rate_control = plan.rate_control;
  resolved.video.keyframe_interval_seconds = plan.keyframe_interval_seconds;
  resolved.audio.id = std::string(plan.audio->id);
  resolved.audio.name = std::string(plan.audio->label);
  resolved.audio.bitrate_kbps = plan.audio_bitrate_kbps;
  return resolved;
}

// Each uint32 bound is widened to an int64 setting value, and the field's JSON name becomes the
// descriptor id.
tt::SettingDescriptor setting_descriptor(const NumericFieldSpec& spec) {
  auto int_value = [](std::uint32_t number) {
    return tt::SettingValue{static_cast<std::int64_t>(number)};
  };
  tt::SettingDescriptor descriptor;
  descriptor.id = std::string(spec.json_name);
  descriptor.label = std::string(spec.label);
  descriptor.description = std::string(spec.description);
  descriptor.value_kind = tt::SettingValueKind::Int;
  descriptor.default_value = int_value(spec.default_value);
  descriptor.range =
      tt::SettingRange{int_value(spec.min), int_value(spec.max), int_value(spec.step)};
  return descriptor;
}

// The video listing is asked first; a failure of either listing ends the call with the capability
// error for that kind.
std::expected<tt::EncoderCapabilities, support::Error> encoder_capabilities(ObsBackend& backend) {
  using tt::CapabilityErrorKind;
  auto video_ids = backend.video_encoder_ids();
  if (!video_ids) {
    return std::unexpected(
        tt::capability_error(CapabilityErrorKind::VideoEncoders, video_ids.error()));
  }
  auto audio_ids = backend.audio_encoder_ids();
  if (!audio_ids) {
    return std::unexpected(
        tt::capability_error(CapabilityErrorKind::AudioEncoders, audio_ids.error()));
  }
  // The sets use std::less<> so the table's string_view ids can be looked up without building
  // strings.
  const std::set<std::string, std::less<>> video_set(video_ids->begin(), video_ids->end());
  const std::set<std::string, std::less<>> audio_set(audio_ids->begin(), audio_ids->end());

  tt::EncoderCapabilities capabilities;
  // The loop walks the table, not the backend's list, so the result keeps table order and drops
  // ids the table does not name. Backend order svt, nvenc therefore yields nvenc (rank 7) first.
  for (const auto& row : video_encoder_profiles()) {
    if (!video_set.contains(row.id)) continue;
    tt::VideoEncoderCapability entry;
    entry.id = std::string(row.id);
    entry.name = std::string(row.label);
    // Codec and tier come from the family: H264Hardware means H.264 and the other two families
    // mean AV1. Only SvtAv1Software is a software tier.
    entry.codec =
        row.family == VideoTier::H264Hardware ? tt::VideoCodec::H264 : tt::VideoCodec::Av1;
    entry.tier = row.family == VideoTier::SvtAv1Software ? tt::EncoderTier::Software
                                                         : tt::EncoderTier::Hardware;
    entry.preference_rank = row.preference_rank;
    entry.destinations = copy_destinations(row.destinations);
    // Rows with CBR offer both modes; the others offer constant quality only.
    entry.rate_control_modes =
        row.cbr_allowed ? std::vector{tt::RateControlMode::Cbr, tt::RateControlMode::Quality}
                        : std::vector{tt::RateControlMode::Quality};
    entry.settings = {setting_descriptor(row.bitrate), setting_descriptor(row.quality),
                      setting_descriptor(row.keyframe)};
    capabilities.video.push_back(std::move(entry));
  }
  for (const auto& row : audio_encoder_profiles()) {
    if (!audio_set.contains(row.id)) continue;
    tt::AudioEncoderCapability entry;
    entry.id = std::string(row.id);
    entry.name = std::string(row.label);
    entry.codec = row.codec;
    entry.tier = row.tier;
    entry.destinations = copy_destinations(row.destinations);
    entry.settings = {setting_descriptor(row.bitrate)};
    capabilities.audio.push_back(std::move(entry));
  }
  return capabilities;
}

}  // namespace recorder
