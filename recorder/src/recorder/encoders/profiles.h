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

  bool allows(tolvar_transport::DestinationKind destination) const;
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
