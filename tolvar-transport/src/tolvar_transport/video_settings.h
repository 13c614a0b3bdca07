// How the video pipeline runs and which encoders make the recording.
//
// Every choice is a small enumeration tagged by "mode" whose first variant, Auto, leaves the
// choice to the recorder. Plain values, read from and written to the `video` and `encoders`
// members of the settings document; the reader checks form and number widths only, the
// recording core judges the numbers against the chosen encoder.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tolvar_transport/json/codec.h"

namespace tolvar_transport {

namespace resolution_setting {
// A unit alternative, read and written as {"mode":"auto"}. Because it is the variant's first
// alternative, a default-constructed ResolutionSetting holds it.
struct Auto {
  bool operator==(const Auto&) const = default;
};
// The size of the captured source.
struct Source {
  bool operator==(const Source&) const = default;
};
// Its members are written beside the tag, e.g. {"mode":"fixed","width":1920,"height":1080}.
struct Fixed {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Fixed&) const = default;
};
}  // namespace resolution_setting
using ResolutionSetting =
    std::variant<resolution_setting::Auto, resolution_setting::Source, resolution_setting::Fixed>;

namespace fps_setting {
struct Auto {
  bool operator==(const Auto&) const = default;
};
// Frames per second as numerator over denominator.
struct Value {
  // A rate such as 30000 over 1001 is held exactly as two integers, giving about 29.97 frames per
  // second without rounding.
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  bool operator==(const Value&) const = default;
};
}  // namespace fps_setting
using FpsSetting = std::variant<fps_setting::Auto, fps_setting::Value>;

namespace adapter_setting {
struct Auto {
  bool operator==(const Auto&) const = default;
};
// Written as {"mode":"index","index":0}.
struct Index {
  std::uint32_t index = 0;
  bool operator==(const Index&) const = default;
};
}  // namespace adapter_setting
using AdapterSetting = std::variant<adapter_setting::Auto, adapter_setting::Index>;

namespace encoder_selection {
struct Auto {
  bool operator==(const Auto&) const = default;
};
// The id is kept as given; an empty string still reads as the Id alternative, because the tag
// alone picks the alternative.
struct Id {
  std::string id;
  bool operator==(const Id&) const = default;
};
}  // namespace encoder_selection
using EncoderSelection = std::variant<encoder_selection::Auto, encoder_selection::Id>;

namespace numeric_setting {
struct Auto {
  bool operator==(const Auto&) const = default;
};
struct Value {
  std::uint32_t value = 0;
  bool operator==(const Value&) const = default;
};
}  // namespace numeric_setting
using NumericSetting = std::variant<numeric_setting::Auto, numeric_setting::Value>;

namespace rate_control_setting {
struct Auto {
  bool operator==(const Auto&) const = default;
};
// Constant bitrate, kilobits per second.
struct Cbr {
  // Nests a full NumericSetting, so the bitrate can itself be left to the recorder:
  // {"mode":"cbr","bitrate_kbps":{"mode":"auto"}}, or
  // {"mode":"cbr","bitrate_kbps":{"mode":"value","value":6000}} for a fixed 6000.
  NumericSetting bitrate_kbps;
  bool operator==(const Cbr&) const = default;
};
// Constant quality at a level of the chosen encoder's own scale.
struct Quality {
  NumericSetting level;
  bool operator==(const Quality&) const = default;
};
}  // namespace rate_control_setting
using RateControlSetting = std::variant<rate_control_setting::Auto, rate_control_setting::Cbr,
                                        rate_control_setting::Quality>;

// Every member is a variant whose first alternative is Auto, so VideoSettings{} leaves every
// choice to the recorder. Keeping Auto first, both in each variant and in each name list,
// preserves that.
struct VideoSettings {
  ResolutionSetting base_resolution;
  ResolutionSetting output_resolution;
  FpsSetting fps;
  AdapterSetting adapter;
  bool operator==(const VideoSettings&) const = default;
};

// Refuses unknown keys when read, unlike most records.
struct VideoEncoderSettings {
  EncoderSelection selection;
  RateControlSetting rate_control;
  NumericSetting keyframe_interval_seconds;
  bool operator==(const VideoEncoderSettings&) const = default;
};

// Refuses unknown keys when read, unlike most records.
struct AudioEncoderSettings {
  EncoderSelection selection;
  NumericSetting bitrate_kbps;
  bool operator==(const AudioEncoderSettings&) const = default;
};

// A plain record, so unknown keys beside video and audio are skipped, while unknown keys inside
// either member are refused by their strict records.
struct EncoderSettings {
  VideoEncoderSettings video;
  AudioEncoderSettings audio;
  bool operator==(const EncoderSettings&) const = default;
};

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<resolution_setting::Fixed> {
  // variant_fields lists the members that sit beside the "mode" tag when this alternative is
  // chosen. Unit alternatives need no such specialisation.
  static constexpr auto desc = variant_fields(field("width", &resolution_setting::Fixed::width),
                                              field("height", &resolution_setting::Fixed::height));
};
template <>
struct Json<ResolutionSetting> {
  // The name list follows the variant order auto, source, fixed. A name's position picks the
  // alternative, so both must change together.
  static constexpr auto desc =
      internal_enum<ResolutionSetting>("ResolutionSetting", "mode", {"auto", "source", "fixed"});
};
template <>
struct Json<fps_setting::Value> {
  static constexpr auto desc =
      variant_fields(field("numerator", &fps_setting::Value::numerator),
                     field("denominator", &fps_setting::Value::denominator));
};
template <>
struct Json<FpsSetting> {
  static constexpr auto desc = internal_enum<FpsSetting>("FpsSetting", "mode", {"auto", "value"});
};
template <>
struct Json<adapter_setting::Index> {
  static constexpr auto desc = variant_fields(field("index", &adapter_setting::Index::index));
};
template <>
struct Json<AdapterSetting> {
  static constexpr auto desc =
      internal_enum<AdapterSetting>("AdapterSetting", "mode", {"auto", "index"});
};
template <>
struct Json<encoder_selection::Id> {
  static constexpr auto desc = variant_fields(field("id", &encoder_selection::Id::id));
};
template <>
struct Json<EncoderSelection> {
  static constexpr auto desc =
      internal_enum<EncoderSelection>("EncoderSelection", "mode", {"auto", "id"});
};
template <>
struct Json<numeric_setting::Value> {
  static constexpr auto desc = variant_fields(field("value", &numeric_setting::Value::value));
};
template <>
struct Json<NumericSetting> {
  static constexpr auto desc =
      internal_enum<NumericSetting>("NumericSetting", "mode", {"auto", "value"});
};
template <>
struct Json<rate_control_setting::Cbr> {
  static constexpr auto desc =
      variant_fields(field("bitrate_kbps", &rate_control_setting::Cbr::bitrate_kbps));
};
template <>
struct Json<rate_control_setting::Quality> {
  static constexpr auto desc =
      variant_fields(field("level", &rate_control_setting::Quality::level));
};
template <>
struct Json<RateControlSetting> {
  static constexpr auto desc =
      internal_enum<RateControlSetting>("RateControlSetting", "mode", {"auto", "cbr", "quality"});
};

template <>
struct Json<VideoSettings> {
  using S = VideoSettings;
  static constexpr auto desc =
      record("VideoSettings", field("base_resolution", &S::base_resolution),
             field("output_resolution", &S::output_resolution), field("fps", &S::fps),
             field("adapter", &S::adapter));
};
template <>
struct Json<VideoEncoderSettings> {
  using S = VideoEncoderSettings;
  // strict_record reads like record but refuses any key it does not list, so a stray or misspelt
  // key here is an error instead of being skipped.
  static constexpr auto desc =
      strict_record("VideoEncoderSettings", field("selection", &S::selection),
                    field("rate_control", &S::rate_control),
                    field("keyframe_interval_seconds", &S::keyframe_interval_seconds));
};
template <>
struct Json<AudioEncoderSettings> {
  using S = AudioEncoderSettings;
  static constexpr auto desc =
      strict_record("AudioEncoderSettings", field("selection", &S::selection),
                    field("bitrate_kbps", &S::bitrate_kbps));
};
template <>
struct Json<EncoderSettings> {
  static constexpr auto desc = record("EncoderSettings", field("video", &EncoderSettings::video),
                                      field("audio", &EncoderSettings::audio));
};

}  // namespace tolvar_transport::json
