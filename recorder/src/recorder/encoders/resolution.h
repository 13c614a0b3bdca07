// Encoder resolution: which profile rows are on offer, and picking the video and audio
// profiles of a recording with rate control, keyframe interval and audio bitrate settled
// within the rows' bounds. Pure functions over the tables except encoder_capabilities,
// which asks libobs. Worker thread (any thread for the pure ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/probe.h"
#include "recorder/encoders/profiles.h"
#include "recorder/obs_backend.h"
#include "recorder/settings/diagnostics.h"
#include "tolvar_transport/capabilities.h"
#include "tolvar_transport/resolved_settings.h"
#include "tolvar_transport/video_settings.h"

namespace recorder {

// The chosen encoders of a recording. The profiles point into the static tables.
struct EncoderPlan {
  tolvar_transport::ResolvedRateControl rate_control;
  const VideoEncoderProfile* video = nullptr;
  std::uint32_t keyframe_interval_seconds = 0;
  const AudioEncoderProfile* audio = nullptr;
  std::uint32_t audio_bitrate_kbps = 0;
  // The number of declared audio sources for a file, 0 for stream and WHIP (which carry
  // only the master mix).
  std::size_t audio_tracks = 0;
  // The resolved frame rate, which some rows' settings depend on (frame_rate_settings).
  FrameRate frame_rate;
};

// The resolved output size and frame rate the automatic bitrate is computed from.
struct OutputVideoFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 0;
};

// The most audio sources a recording may declare.
inline constexpr std::size_t kMaxAudioSources = 5;

// Picks the profiles and settles their numbers; every problem found is an error
// diagnostic, and one pass reports all of them. A frame rate slower than the video row
// records (its low_frame_rates) is an error at video.fps.
std::expected<EncoderPlan, Diagnostics> resolve_encoders(
    const tolvar_transport::EncoderSettings& settings,
    const tolvar_transport::EncoderCapabilities& capabilities,
    tolvar_transport::DestinationKind destination, const std::optional<OutputVideoFormat>& video,
    std::size_t declared_audio_sources);

tolvar_transport::ResolvedEncoderSettings assemble_resolved_encoders(const EncoderPlan& plan);

// The constant bitrate chosen for an `auto` rate control on a stream or WHIP destination:
// the pixel rate scaled by the family's factor, to the nearest step, within the bounds.
std::uint32_t automatic_bitrate_kbps(const VideoEncoderProfile& profile,
                                     const OutputVideoFormat& video);

// Whether a client's value passes the field's bounds: not 0, within min..max, a whole
// multiple of the step.
bool numeric_value_accepted(const NumericFieldSpec& spec, std::uint32_t value);
// "{label} must be between {min} and {max} in steps of {step}".
std::string numeric_bounds_message(const NumericFieldSpec& spec);

tolvar_transport::SettingDescriptor setting_descriptor(const NumericFieldSpec& spec);

// The profile rows whose encoder libobs has registered, as capabilities. Fails with
// VideoEncoders or AudioEncoders when a list of encoder types cannot be had.
std::expected<tolvar_transport::EncoderCapabilities, support::Error> encoder_capabilities(
    ObsBackend& backend);

}  // namespace recorder
