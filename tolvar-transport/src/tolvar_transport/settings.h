// The settings document a client sends, and the patch that replaces some of its members.
//
// Plain values. The recording core keeps one stored document; to serve a patch it applies
// the patch to a copy and then stores or only validates the result.
#pragma once

#include <optional>

#include "tolvar_transport/audio_settings.h"
#include "tolvar_transport/json/codec.h"
#include "tolvar_transport/output_settings.h"
#include "tolvar_transport/target_settings.h"
#include "tolvar_transport/video_settings.h"

namespace tolvar_transport {

// All five members are required; written in this order.
struct RecorderSettings {
  TargetSettings target;
  VideoSettings video;
  AudioSettings audio;
  OutputSettings output;
  EncoderSettings encoders;
  bool operator==(const RecorderSettings&) const = default;
};

// The same members, each optional. A present member holds a complete value and replaces the
// stored member as a whole; there is no merging inside a member. Only ever read; it has no
// debug text.
struct RecorderSettingsPatch {
  std::optional<TargetSettings> target;
  std::optional<VideoSettings> video;
  std::optional<AudioSettings> audio;
  std::optional<OutputSettings> output;
  std::optional<EncoderSettings> encoders;
  bool operator==(const RecorderSettingsPatch&) const = default;
};

// Moves each member the patch carries into `settings` and returns the result. Cannot fail.
RecorderSettings apply_settings_patch(RecorderSettings settings, RecorderSettingsPatch patch);

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<RecorderSettings> {
  using S = RecorderSettings;
  static constexpr auto desc = record("RecorderSettings", field("target", &S::target),
                                      field("video", &S::video), field("audio", &S::audio),
                                      field("output", &S::output), field("encoders", &S::encoders));
};

// The members are defaulted: an array form may stop after any of them.
template <>
struct Json<RecorderSettingsPatch> {
  using S = RecorderSettingsPatch;
  static constexpr auto desc =
      record("RecorderSettingsPatch", field("target", &S::target, kDefaulted),
             field("video", &S::video, kDefaulted), field("audio", &S::audio, kDefaulted),
             field("output", &S::output, kDefaulted), field("encoders", &S::encoders, kDefaulted));
};

}  // namespace tolvar_transport::json
