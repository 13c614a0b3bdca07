// The fixed encoder profile tables: the only encoders the recorder hands its clients.
//
// Each row names a libobs encoder id, the destinations it may feed, its tunable numeric
// settings with their bounds and OBS keys, and fixed extra OBS settings. The row order is
// the order of automatic choice. Constant data; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "tolvar_transport/capabilities.h"

namespace recorder {

// One tunable integer setting of a profile and the libobs setting it is written to.
struct NumericFieldSpec {
  std::string_view json_name;
  std::string_view label;
  std::string_view description;
  std::string_view obs_key;
  std::uint32_t default_value;
  std::uint32_t min;
  std::uint32_t max;
  std::uint32_t step;
};

// The family of a video profile; the names show in logs.
enum class VideoTier { Av1Hardware, H264Hardware, SvtAv1Software };

std::string_view video_tier_name(VideoTier tier);

// A fixed libobs setting of a profile: a text or an integer under an OBS key.
struct ExtraEncoderSetting {
  std::string_view obs_key;
  std::variant<std::string_view, std::int64_t> value;
};

// A frame rate as libobs takes it: numerator over denominator, both above 0.
struct FrameRate {
  std::uint32_t num = 0;
  std::uint32_t den = 1;
};

// Whether `rate` is slower than `than` (compared exactly, without reducing either).
bool slower_than(FrameRate rate, FrameRate than);

// How a row's encoder is kept recording at low frame rates. libobs's FFmpeg encoders end
// themselves ("Encoding queue duration surpassed 5 seconds, terminating encoder", an
// encode error) once the frames they were given and have not returned span more than 5 s
// of the recording; an encoder that holds a fixed number of frames before it returns the
// first fails at every rate that number of frames outlasts.
struct LowFrameRates {
  // Below this rate `settings` are written after the row's extra settings: a structure
  // that holds fewer frames, which the row's default does not need above it.
  FrameRate settings_below;
  std::span<const ExtraEncoderSetting> settings;
  // The slowest rate the encoder records with `settings`; resolution refuses a slower one.
  FrameRate slowest;
};

struct VideoEncoderProfile {
  NumericFieldSpec bitrate;
  NumericFieldSpec quality;
  NumericFieldSpec keyframe;
  std::string_view id;
  std::string_view label;
  std::span<const tolvar_transport::DestinationKind> destinations;
  std::string_view encoder_name;
  std::span<const ExtraEncoderSetting> extra_settings;
  std::uint32_t preference_rank;  // 1 to 13, the row's position
  VideoTier family;
  bool cbr_allowed;
  // Null where no rate limit is known (the hardware rows, not measured here).
  const LowFrameRates* low_frame_rates = nullptr;

  bool allows(tolvar_transport::DestinationKind destination) const;
  // The settings to write at `rate` beside the extra settings: empty but below
  // `low_frame_rates->settings_below`.
  std::span<const ExtraEncoderSetting> frame_rate_settings(FrameRate rate) const;
};

struct AudioEncoderProfile {
  NumericFieldSpec bitrate;
  std::string_view id;
  std::string_view label;
  std::span<const tolvar_transport::DestinationKind> destinations;
  std::string_view encoder_name;
  std::span<const ExtraEncoderSetting> extra_settings;  // empty in every row
  tolvar_transport::AudioCodec codec;
  tolvar_transport::EncoderTier tier;

  bool allows(tolvar_transport::DestinationKind destination) const;
};

// The 13 video rows and the 2 audio rows, in their fixed order.
std::span<const VideoEncoderProfile> video_encoder_profiles();
std::span<const AudioEncoderProfile> audio_encoder_profiles();

}  // namespace recorder
