// Settings after resolution against the machine and libobs: the concrete choices the
// recorder will use (source, sizes, frame rate, adapter, audio devices, output, encoders).
// Built by the recording core; only ever written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolvar_transport/audio_settings.h"
#include "tolvar_transport/json/codec.h"
#include "tolvar_transport/output_settings.h"
#include "tolvar_transport/target_settings.h"

namespace tolvar_transport {

enum class TargetKind { Monitor, Window, Game };
enum class AudioInputKind { DesktopOutput, InputDevice, ApplicationOutput };
// The resolver always gives NextRecording; clients must accept the others.
enum class SettingsApplication { Immediate, NextRecording, RestartRequired };

// Equality is the defaulted member-by-member comparison, as for every struct in this header.
struct ResolvedTargetSettings {
  TargetKind kind = TargetKind::Monitor;
  // source_name is kept beside the human-readable descriptor; in the test "game" sits beside "any
  // fullscreen game".
  std::string source_name;
  // "{name} ({device id})" for a monitor, "{title} [{class}] {exe}" for a window or a game
  // captured by window, "any fullscreen game" or "hotkey-selected game" otherwise.
  std::string descriptor;
  bool operator==(const ResolvedTargetSettings&) const = default;
};

// Base and output sizes are kept apart because they can differ: the test resolves a 1920x1080 base
// to a 1280x720 output.
struct ResolvedVideoSettings {
  std::uint32_t base_width = 0;
  std::uint32_t base_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  // The frame rate is the fraction fps_num / fps_den, so 60000 / 1001 is about 59.94 frames per
  // second.
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 0;
  std::uint32_t adapter_index = 0;
  std::string adapter_name;
  bool operator==(const ResolvedVideoSettings&) const = default;
};

struct ResolvedAudioSource {
  std::string id;
  AudioInputKind kind = AudioInputKind::DesktopOutput;
  std::optional<std::string> device_id;  // none for application_output
  std::optional<WindowTarget> window;    // only for application_output
  // Volume and mute are separate, so a muted source keeps its percentage; the test writes 50 with
  // muted true.
  std::uint32_t volume_percent = 0;
  bool muted = false;
  bool operator==(const ResolvedAudioSource&) const = default;
};

struct ResolvedAudioSettings {
  std::vector<ResolvedAudioSource> sources;  // in the order of the settings' sources
  std::uint32_t sample_rate_hz = 0;
  // Written by name, such as "stereo", "mono" or "surround71", as the tests show.
  ChannelLayout channel_layout = ChannelLayout::Stereo;
  bool operator==(const ResolvedAudioSettings&) const = default;
};

// A descriptor never holds a stream key or bearer token: those are replaced by "***".
namespace resolved_output_settings {
// The file alternative alone carries a format besides its descriptor.
struct File {
  std::string descriptor;  // "file:{path}"
  // Matroska is only the member default; the test writes Mp4 as "mp4".
  RecordingFormat format = RecordingFormat::Matroska;
  bool operator==(const File&) const = default;
};
struct Stream {
  std::string descriptor;  // "{url} (key=***)"
  bool operator==(const Stream&) const = default;
};
struct Whip {
  std::string descriptor;  // "whip:{url}", then " (token=***)" when a token is set
  bool operator==(const Whip&) const = default;
};
}  // namespace resolved_output_settings
// Tagged by "kind".
using ResolvedOutputSettings =
    std::variant<resolved_output_settings::File, resolved_output_settings::Stream,
                 resolved_output_settings::Whip>;

// Resolution always settles the mode and its number, so there is no Auto.
namespace resolved_rate_control {
// Constant bitrate in kilobits per second, for example 6000.
struct Cbr {
  std::uint32_t bitrate_kbps = 0;
  bool operator==(const Cbr&) const = default;
};
struct Quality {
  std::uint32_t level = 0;
  bool operator==(const Quality&) const = default;
};
}  // namespace resolved_rate_control
// Tagged by "mode".
using ResolvedRateControl =
    std::variant<resolved_rate_control::Cbr, resolved_rate_control::Quality>;

struct ResolvedVideoEncoderSettings {
  std::string id;    // libobs encoder identifier, such as "obs_x264"
  std::string name;  // display name
  ResolvedRateControl rate_control;
  // Counted in seconds, not frames; the test uses 2.
  std::uint32_t keyframe_interval_seconds = 0;
  bool operator==(const ResolvedVideoEncoderSettings&) const = default;
};

// Audio has no rate-control choice, only a fixed bitrate in kbps, which is 128 in the test.
struct ResolvedAudioEncoderSettings {
  std::string id;
  std::string name;
  std::uint32_t bitrate_kbps = 0;
  bool operator==(const ResolvedAudioEncoderSettings&) const = default;
};

struct ResolvedEncoderSettings {
  ResolvedVideoEncoderSettings video;
  ResolvedAudioEncoderSettings audio;
  bool operator==(const ResolvedEncoderSettings&) const = default;
};

// The whole resolved result. Its Json record lists the parts in member order, so they are written
// as target, video, audio, output, encoders, then applies.
struct ResolvedRecorderSettings {
  ResolvedTargetSettings target;
  ResolvedVideoSettings video;
  ResolvedAudioSettings audio;
  ResolvedOutputSettings output;
  ResolvedEncoderSettings encoders;
  SettingsApplication applies = SettingsApplication::NextRecording;
  bool operator==(const ResolvedRecorderSettings&) const = default;
};

}  // namespace tolvar_transport

namespace tolvar_transport::json {

// Names pair with the enumerators by position, so Game is written as "game"; reordering either
// list changes what is written.
template <>
struct Json<TargetKind> {
  static constexpr auto desc =
      external_enum<TargetKind>("TargetKind", {"monitor", "window", "game"});
};
// The same positional naming applies here: ApplicationOutput is written as "application_output".
template <>
struct Json<AudioInputKind> {
  static constexpr auto desc = external_enum<AudioInputKind>(
      "AudioInputKind", {"desktop_output", "input_device", "application_output"});
};
// Written as a bare string value, such as "next_recording", not as an object.
template <>
struct Json<SettingsApplication> {
  static constexpr auto desc = external_enum<SettingsApplication>(
      "SettingsApplication", {"immediate", "next_recording", "restart_required"});
};
template <>
struct Json<ResolvedTargetSettings> {
  using S = ResolvedTargetSettings;
  // Fields are written in the order listed here, and the tests pin that order by comparing whole
  // strings.
  static constexpr auto desc =
      record("ResolvedTargetSettings", field("kind", &S::kind),
             field("source_name", &S::source_name), field("descriptor", &S::descriptor));
};
template <>
struct Json<ResolvedVideoSettings> {
  using S = ResolvedVideoSettings;
  // Listed in declaration order, so the written object mirrors the struct.
  static constexpr auto desc =
      record("ResolvedVideoSettings", field("base_width", &S::base_width),
             field("base_height", &S::base_height), field("output_width", &S::output_width),
             field("output_height", &S::output_height), field("fps_num", &S::fps_num),
             field("fps_den", &S::fps_den), field("adapter_index", &S::adapter_index),
             field("adapter_name", &S::adapter_name));
};
template <>
struct Json<ResolvedAudioSource> {
  using S = ResolvedAudioSource;
  // An empty optional is written as a null member rather than left out, so each source object has
  // both device_id and window.
  static constexpr auto desc =
      record("ResolvedAudioSource", field("id", &S::id), field("kind", &S::kind),
             field("device_id", &S::device_id), field("window", &S::window),
             field("volume_percent", &S::volume_percent), field("muted", &S::muted));
};
template <>
struct Json<ResolvedAudioSettings> {
  using S = ResolvedAudioSettings;
  // sources is written as a JSON array in vector order, and as [] when empty.
  static constexpr auto desc = record("ResolvedAudioSettings", field("sources", &S::sources),
                                      field("sample_rate_hz", &S::sample_rate_hz),
                                      field("channel_layout", &S::channel_layout));
};
template <>
struct Json<resolved_output_settings::File> {
  using S = resolved_output_settings::File;
  // variant_fields lists only the alternative's own members; the "kind" tag comes from the
  // ResolvedOutputSettings description and is written ahead of them in the same object.
  static constexpr auto desc =
      variant_fields(field("descriptor", &S::descriptor), field("format", &S::format));
};
template <>
struct Json<resolved_output_settings::Stream> {
  static constexpr auto desc =
      variant_fields(field("descriptor", &resolved_output_settings::Stream::descriptor));
};
template <>
struct Json<resolved_output_settings::Whip> {
  static constexpr auto desc =
      variant_fields(field("descriptor", &resolved_output_settings::Whip::descriptor));
};
template <>
struct Json<ResolvedOutputSettings> {
  // Internally tagged: "kind" holds the name paired by position with the variant's alternatives
  // (File, Stream, Whip), and the chosen alternative's fields follow in one flat object.
  static constexpr auto desc = internal_enum<ResolvedOutputSettings>(
      "ResolvedOutputSettings", "kind", {"file", "stream", "whip"});
};
template <>
struct Json<resolved_rate_control::Cbr> {
  static constexpr auto desc =
      variant_fields(field("bitrate_kbps", &resolved_rate_control::Cbr::bitrate_kbps));
};
template <>
struct Json<resolved_rate_control::Quality> {
  static constexpr auto desc =
      variant_fields(field("level", &resolved_rate_control::Quality::level));
};
template <>
struct Json<ResolvedRateControl> {
  // Tagged by "mode" the same way, so Quality{23} is written as {"mode":"quality","level":23}.
  static constexpr auto desc =
      internal_enum<ResolvedRateControl>("ResolvedRateControl", "mode", {"cbr", "quality"});
};
template <>
struct Json<ResolvedVideoEncoderSettings> {
  using S = ResolvedVideoEncoderSettings;
  // rate_control nests as its own tagged object between name and keyframe_interval_seconds.
  static constexpr auto desc =
      record("ResolvedVideoEncoderSettings", field("id", &S::id), field("name", &S::name),
             field("rate_control", &S::rate_control),
             field("keyframe_interval_seconds", &S::keyframe_interval_seconds));
};
template <>
struct Json<ResolvedAudioEncoderSettings> {
  using S = ResolvedAudioEncoderSettings;
  static constexpr auto desc =
      record("ResolvedAudioEncoderSettings", field("id", &S::id), field("name", &S::name),
             field("bitrate_kbps", &S::bitrate_kbps));
};
template <>
struct Json<ResolvedEncoderSettings> {
  // Written as "video" then "audio", each as its own nested object.
  static constexpr auto desc =
      record("ResolvedEncoderSettings", field("video", &ResolvedEncoderSettings::video),
             field("audio", &ResolvedEncoderSettings::audio));
};
template <>
struct Json<ResolvedRecorderSettings> {
  using S = ResolvedRecorderSettings;
  // applies is listed last, so it closes the written object, as the whole-settings test expects.
  static constexpr auto desc =
      record("ResolvedRecorderSettings", field("target", &S::target), field("video", &S::video),
             field("audio", &S::audio), field("output", &S::output),
             field("encoders", &S::encoders), field("applies", &S::applies));
};

}  // namespace tolvar_transport::json
