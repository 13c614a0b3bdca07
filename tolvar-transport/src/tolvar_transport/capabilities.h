// What a client may ask for: targets, video, audio, encoders and outputs on offer. Assembled
// by the recording core from the machine and the installed libobs; only ever written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolvar_transport/audio_settings.h"
#include "tolvar_transport/json/codec.h"
#include "tolvar_transport/output_settings.h"
#include "tolvar_transport/video_settings.h"

namespace tolvar_transport {

// One monitor as the core found it, written as an object whose keys follow the order of the field
// list in Json<MonitorCapability>.
struct MonitorCapability {
  std::uint64_t index = 0;
  std::string device_id;
  std::string display_name;
  std::int32_t x = 0;  // negative left of the primary monitor
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  std::uint32_t adapter_index = 0;
  std::string adapter_name;
  std::uint32_t output_index = 0;
  bool operator==(const MonitorCapability&) const = default;
};

// Has the same members and wire names as GameWindowCapability, but is a type of its own with its
// own descriptor, so a change to one leaves the other's written form as it is.
struct WindowCapability {
  std::string title;
  // class is a C++ keyword, so the member needs another name; the descriptor maps it back.
  std::string class_name;  // wire name "class"
  std::string exe;
  bool operator==(const WindowCapability&) const = default;
};

struct GameWindowCapability {
  std::string title;
  std::string class_name;  // wire name "class"
  std::string exe;
  bool operator==(const GameWindowCapability&) const = default;
};

// Each list is written as a JSON array; an empty vector is written as [].
struct TargetCapabilities {
  std::vector<MonitorCapability> monitors;
  std::vector<WindowCapability> windows;
  std::vector<GameWindowCapability> game_windows;
  bool operator==(const TargetCapabilities&) const = default;
};

// is_recommended is set per entry; the type itself does not keep it to a single adapter.
struct DisplayAdapterCapability {
  std::uint32_t index = 0;
  std::string name;
  bool is_recommended = false;
  bool operator==(const DisplayAdapterCapability&) const = default;
};

// setting has the FpsSetting type, so it is written by the same Json<FpsSetting> descriptor the
// video settings are read with, and a client can copy it into its settings as written.
struct FpsCapability {
  FpsSetting setting;
  std::string label;
  bool operator==(const FpsCapability&) const = default;
};

// Written as monitor_native, preset or custom; the names are listed in the same order as the
// enumerators.
enum class ResolutionSource { MonitorNative, Preset, Custom };

// source defaults to Preset, so an entry built without setting it is written with "preset".
struct ResolutionCapability {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string label;
  ResolutionSource source = ResolutionSource::Preset;
  bool operator==(const ResolutionCapability&) const = default;
};

struct VideoCapabilities {
  std::vector<DisplayAdapterCapability> adapters;
  std::vector<FpsCapability> fps;
  std::vector<ResolutionCapability> resolutions;
  bool operator==(const VideoCapabilities&) const = default;
};

enum class AudioDeviceKind { Desktop, Input };

struct AudioDeviceCapability {
  std::string id;
  std::string name;
  AudioDeviceKind kind = AudioDeviceKind::Desktop;
  bool is_default = false;
  bool operator==(const AudioDeviceCapability&) const = default;
};

namespace capability_support {
// This empty alternative has no Json specialization; like the Auto settings, it is written as the
// tag alone, {"state":"supported"}.
struct Supported {
  bool operator==(const Supported&) const = default;
};
// Written with the tag beside its one field, {"state":"unsupported","reason":"..."}.
struct Unsupported {
  std::string reason;
  bool operator==(const Unsupported&) const = default;
};
}  // namespace capability_support
// Tagged by "state".
using CapabilitySupport =
    std::variant<capability_support::Supported, capability_support::Unsupported>;

// sample_rates_hz and channel_layouts use the same uint32 and ChannelLayout types as
// sample_rate_setting::Hz and channel_layout_setting::Layout, so each listed value is written in
// the form those settings read, e.g. 48000 or "stereo".
struct AudioCapabilities {
  std::vector<AudioDeviceCapability> devices;
  CapabilitySupport application_output;
  std::vector<std::uint32_t> sample_rates_hz;
  std::vector<ChannelLayout> channel_layouts;
  bool operator==(const AudioCapabilities&) const = default;
};

// The codec, tier and destination enums each write one lower-case name per enumerator, and the
// Unknown enumerators, which are the defaults for codec and tier, are written as "unknown".
enum class VideoCodec { H264, Av1, Hevc, Unknown };
enum class AudioCodec { Aac, Opus, Unknown };
enum class EncoderTier { Hardware, Software, Unknown };
// Used by both encoder lists and by OutputDestinationCapability, so all of them write the same
// file, stream and whip names.
enum class DestinationKind { File, Stream, Whip };
enum class RateControlMode { Cbr, Quality };
enum class SettingValueKind { Bool, Int, Float, String };

// Written as {"kind":"int","value":8000}; a float that is not finite as null.
using SettingValue = std::variant<bool, std::int64_t, double, std::string>;

// disabled marks an option that is listed but flagged, and it is written even when false.
struct SettingOption {
  std::string label;
  SettingValue value;
  bool disabled = false;
  bool operator==(const SettingOption&) const = default;
};

// The bounds carry their own kind tags, so an int setting's range is written as
// {"kind":"int","value":...} objects, and step may be absent.
struct SettingRange {
  SettingValue min;
  SettingValue max;
  std::optional<SettingValue> step;
  bool operator==(const SettingRange&) const = default;
};

// value_kind is a plain SettingValueKind written as a bare name such as "int", while each
// SettingValue inside carries its own kind tag; the two use the same four names.
struct SettingDescriptor {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  SettingValueKind value_kind = SettingValueKind::Int;
  std::optional<SettingValue> default_value;
  std::vector<SettingOption> allowed_values;  // empty when any value in `range` is allowed
  std::optional<SettingRange> range;
  bool operator==(const SettingDescriptor&) const = default;
};

// preference_rank is 0 unless the core sets it; destinations, rate_control_modes and settings are
// written as arrays and any of them may be empty.
struct VideoEncoderCapability {
  std::string id;
  std::string name;
  VideoCodec codec = VideoCodec::Unknown;
  EncoderTier tier = EncoderTier::Unknown;
  std::uint32_t preference_rank = 0;  // 1 is tried first
  std::vector<DestinationKind> destinations;
  std::vector<RateControlMode> rate_control_modes;
  std::vector<SettingDescriptor> settings;
  bool operator==(const VideoEncoderCapability&) const = default;
};

// Like the video encoder entry, but without preference_rank or rate_control_modes.
struct AudioEncoderCapability {
  std::string id;
  std::string name;
  AudioCodec codec = AudioCodec::Unknown;
  EncoderTier tier = EncoderTier::Unknown;
  std::vector<DestinationKind> destinations;
  std::vector<SettingDescriptor> settings;
  bool operator==(const AudioEncoderCapability&) const = default;
};

struct EncoderCapabilities {
  std::vector<VideoEncoderCapability> video;
  std::vector<AudioEncoderCapability> audio;
  bool operator==(const EncoderCapabilities&) const = default;
};

// Support is a bool with an optional reason here, not the state-tagged CapabilitySupport used for
// application_output, so the two are written differently.
struct OutputDestinationCapability {
  DestinationKind kind = DestinationKind::File;
  bool supported = false;
  std::optional<std::string> reason;  // none when supported
  bool operator==(const OutputDestinationCapability&) const = default;
};

// recording_formats has the RecordingFormat type of the output settings, so its entries are
// written as the output settings read them.
struct OutputCapabilities {
  std::vector<OutputDestinationCapability> destinations;
  std::vector<RecordingFormat> recording_formats;
  bool operator==(const OutputCapabilities&) const = default;
};

// Top-level document, written as one object with the keys targets, video, audio, encoders and
// outputs, each section by its own descriptor.
struct RecorderCapabilities {
  TargetCapabilities targets;
  VideoCapabilities video;
  AudioCapabilities audio;
  EncoderCapabilities encoders;
  OutputCapabilities outputs;
  bool operator==(const RecorderCapabilities&) const = default;
};

}  // namespace tolvar_transport

namespace tolvar_transport::json {

// Each descriptor gives a record name, which reading errors use as in "expected struct
// AudioSourceSetting with 4 elements", and then its fields; the field order sets the key order of
// the written object and the positions in the array form.
template <>
struct Json<MonitorCapability> {
  using S = MonitorCapability;
  static constexpr auto desc =
      record("MonitorCapability", field("index", &S::index), field("device_id", &S::device_id),
             field("display_name", &S::display_name), field("x", &S::x), field("y", &S::y),
             field("width", &S::width), field("height", &S::height),
             field("is_primary", &S::is_primary), field("adapter_index", &S::adapter_index),
             field("adapter_name", &S::adapter_name), field("output_index", &S::output_index));
};
template <>
struct Json<WindowCapability> {
  using S = WindowCapability;
  // Maps class_name to the key "class"; GameWindowCapability does the same.
  static constexpr auto desc = record("WindowCapability", field("title", &S::title),
                                      field("class", &S::class_name), field("exe", &S::exe));
};
template <>
struct Json<GameWindowCapability> {
  using S = GameWindowCapability;
  static constexpr auto desc = record("GameWindowCapability", field("title", &S::title),
                                      field("class", &S::class_name), field("exe", &S::exe));
};
template <>
struct Json<TargetCapabilities> {
  using S = TargetCapabilities;
  static constexpr auto desc =
      record("TargetCapabilities", field("monitors", &S::monitors), field("windows", &S::windows),
             field("game_windows", &S::game_windows));
};
template <>
struct Json<DisplayAdapterCapability> {
  using S = DisplayAdapterCapability;
  static constexpr auto desc =
      record("DisplayAdapterCapability", field("index", &S::index), field("name", &S::name),
             field("is_recommended", &S::is_recommended));
};
template <>
struct Json<FpsCapability> {
  static constexpr auto desc = record("FpsCapability", field("setting", &FpsCapability::setting),
                                      field("label", &FpsCapability::label));
};
template <>
struct Json<ResolutionSource> {
  static constexpr auto desc =
      external_enum<ResolutionSource>("ResolutionSource", {"monitor_native", "preset", "custom"});
};
template <>
struct Json<ResolutionCapability> {
  using S = ResolutionCapability;
  static constexpr auto desc =
      record("ResolutionCapability", field("width", &S::width), field("height", &S::height),
             field("label", &S::label), field("source", &S::source));
};
template <>
struct Json<VideoCapabilities> {
  using S = VideoCapabilities;
  static constexpr auto desc = record("VideoCapabilities", field("adapters", &S::adapters),
                                      field("fps", &S::fps), field("resolutions", &S::resolutions));
};
template <>
struct Json<AudioDeviceKind> {
  static constexpr auto desc =
      external_enum<AudioDeviceKind>("AudioDeviceKind", {"desktop", "input"});
};
template <>
struct Json<AudioDeviceCapability> {
  using S = AudioDeviceCapability;
  static constexpr auto desc =
      record("AudioDeviceCapability", field("id", &S::id), field("name", &S::name),
             field("kind", &S::kind), field("is_default", &S::is_default));
};
template <>
struct Json<capability_support::Unsupported> {
  static constexpr auto desc =
      variant_fields(field("reason", &capability_support::Unsupported::reason));
};
template <>
struct Json<CapabilitySupport> {
  // The tag key is "state", where the settings' variants use "mode" or "kind".
  static constexpr auto desc =
      internal_enum<CapabilitySupport>("CapabilitySupport", "state", {"supported", "unsupported"});
};
template <>
struct Json<AudioCapabilities> {
  using S = AudioCapabilities;
  static constexpr auto desc = record("AudioCapabilities", field("devices", &S::devices),
                                      field("application_output", &S::application_output),
                                      field("sample_rates_hz", &S::sample_rates_hz),
                                      field("channel_layouts", &S::channel_layouts));
};
template <>
struct Json<VideoCodec> {
  static constexpr auto desc =
      external_enum<VideoCodec>("VideoCodec", {"h264", "av1", "hevc", "unknown"});
};
template <>
struct Json<AudioCodec> {
  static constexpr auto desc = external_enum<AudioCodec>("AudioCodec", {"aac", "opus", "unknown"});
};
template <>
struct Json<EncoderTier> {
  static constexpr auto desc =
      external_enum<EncoderTier>("EncoderTier", {"hardware", "software", "unknown"});
};
template <>
struct Json<DestinationKind> {
  static constexpr auto desc =
      external_enum<DestinationKind>("DestinationKind", {"file", "stream", "whip"});
};
template <>
struct Json<RateControlMode> {
  static constexpr auto desc =
      external_enum<RateControlMode>("RateControlMode", {"cbr", "quality"});
};
template <>
struct Json<SettingValueKind> {
  static constexpr auto desc =
      external_enum<SettingValueKind>("SettingValueKind", {"bool", "int", "float", "string"});
};
template <>
struct Json<SettingValue> {
  // adjacent_enum puts the alternative under a separate "value" key beside "kind", whereas
  // internal_enum places a variant's fields beside its tag; a bare bool, number or string has no
  // fields to place there.
  static constexpr auto desc = adjacent_enum<SettingValue>("SettingValue", "kind", "value",
                                                           {"bool", "int", "float", "string"});
};
template <>
struct Json<SettingOption> {
  using S = SettingOption;
  static constexpr auto desc = record("SettingOption", field("label", &S::label),
                                      field("value", &S::value), field("disabled", &S::disabled));
};
template <>
struct Json<SettingRange> {
  using S = SettingRange;
  static constexpr auto desc =
      record("SettingRange", field("min", &S::min), field("max", &S::max), field("step", &S::step));
};
template <>
struct Json<SettingDescriptor> {
  using S = SettingDescriptor;
  // description, default_value and range are optional members; allowed_values is a plain vector
  // and so is always written, possibly as [].
  static constexpr auto desc =
      record("SettingDescriptor", field("id", &S::id), field("label", &S::label),
             field("description", &S::description), field("value_kind", &S::value_kind),
             field("default_value", &S::default_value), field("allowed_values", &S::allowed_values),
             field("range", &S::range));
};
template <>
struct Json<VideoEncoderCapability> {
  using S = VideoEncoderCapability;
  static constexpr auto desc =
      record("VideoEncoderCapability", field("id", &S::id), field("name", &S::name),
             field("codec", &S::codec), field("tier", &S::tier),
             field("preference_rank", &S::preference_rank), field("destinations", &S::destinations),
             field("rate_control_modes", &S::rate_control_modes), field("settings", &S::settings));
};
template <>
struct Json<AudioEncoderCapability> {
  using S = AudioEncoderCapability;
  static constexpr auto desc =
      record("AudioEncoderCapability", field("id", &S::id), field("name", &S::name),
             field("codec", &S::codec), field("tier", &S::tier),
             field("destinations", &S::destinations), field("settings", &S::settings));
};
template <>
struct Json<EncoderCapabilities> {
  static constexpr auto desc =
      record("EncoderCapabilities", field("video", &EncoderCapabilities::video),
             field("audio", &EncoderCapabilities::audio));
};
template <>
struct Json<OutputDestinationCapability> {
  using S = OutputDestinationCapability;
  static constexpr auto desc =
      record("OutputDestinationCapability", field("kind", &S::kind),
             field("supported", &S::supported), field("reason", &S::reason));
};
template <>
struct Json<OutputCapabilities> {
  using S = OutputCapabilities;
  static constexpr auto desc = record("OutputCapabilities", field("destinations", &S::destinations),
                                      field("recording_formats", &S::recording_formats));
};
template <>
struct Json<RecorderCapabilities> {
  using S = RecorderCapabilities;
  static constexpr auto desc = record(
      "RecorderCapabilities", field("targets", &S::targets), field("video", &S::video),
      field("audio", &S::audio), field("encoders", &S::encoders), field("outputs", &S::outputs));
};

}  // namespace tolvar_transport::json
