// Which sounds go into the recording, and in which format.
//
// Plain values, read from and written to the `audio` member of the settings document. The
// reader checks form only; whether a device exists, an identifier is unique or a volume is
// usable is decided when the recording core resolves the settings.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tolvar_transport/json/codec.h"
#include "tolvar_transport/target_settings.h"

namespace tolvar_transport {

enum class ChannelLayout { Mono, Stereo, Surround51, Surround71 };

namespace device_setting {
// The system's default device.
struct Auto {
  bool operator==(const Auto&) const = default;
};
// The device with this libobs device identifier.
struct Id {
  std::string id;
  bool operator==(const Id&) const = default;
};
}  // namespace device_setting
// Tagged by "mode". Always held inside an audio input variant, so its tag may also be given
// as the variant's index.
using DeviceSetting = std::variant<device_setting::Auto, device_setting::Id>;

namespace audio_input_setting {
// Sound played by an output device.
struct DesktopOutput {
  DeviceSetting device;
  bool use_device_timing = false;
  bool operator==(const DesktopOutput&) const = default;
};
// Sound recorded by an input device.
struct InputDevice {
  DeviceSetting device;
  bool use_device_timing = false;
  bool operator==(const InputDevice&) const = default;
};
// Sound played by the process of one window.
struct ApplicationOutput {
  WindowTarget window;
  WindowPriority priority = WindowPriority::Class;
  bool operator==(const ApplicationOutput&) const = default;
};
}  // namespace audio_input_setting
// Tagged by "kind".
using AudioInputSetting =
    std::variant<audio_input_setting::DesktopOutput, audio_input_setting::InputDevice,
                 audio_input_setting::ApplicationOutput>;

namespace sample_rate_setting {
struct Auto {
  bool operator==(const Auto&) const = default;
};
struct Hz {
  std::uint32_t hz = 0;
  bool operator==(const Hz&) const = default;
};
}  // namespace sample_rate_setting
using SampleRateSetting = std::variant<sample_rate_setting::Auto, sample_rate_setting::Hz>;

namespace channel_layout_setting {
struct Auto {
  bool operator==(const Auto&) const = default;
};
struct Layout {
  ChannelLayout layout = ChannelLayout::Stereo;
  bool operator==(const Layout&) const = default;
};
}  // namespace channel_layout_setting
using ChannelLayoutSetting =
    std::variant<channel_layout_setting::Auto, channel_layout_setting::Layout>;

struct AudioSourceSetting {
  std::string id;  // the client's name for the source
  AudioInputSetting input;
  std::uint32_t volume_percent = 0;
  bool muted = false;
  bool operator==(const AudioSourceSetting&) const = default;
};

struct AudioSettings {
  // The client's order, which decides the audio tracks; may be empty.
  std::vector<AudioSourceSetting> sources;
  SampleRateSetting sample_rate;
  ChannelLayoutSetting channel_layout;
  bool operator==(const AudioSettings&) const = default;
};

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<ChannelLayout> {
  static constexpr auto desc =
      external_enum<ChannelLayout>("ChannelLayout", {"mono", "stereo", "surround51", "surround71"});
};
template <>
struct Json<device_setting::Id> {
  static constexpr auto desc = variant_fields(field("id", &device_setting::Id::id));
};
template <>
struct Json<DeviceSetting> {
  static constexpr auto desc =
      internal_enum<DeviceSetting>("DeviceSetting", "mode", {"auto", "id"});
};
template <>
struct Json<audio_input_setting::DesktopOutput> {
  using S = audio_input_setting::DesktopOutput;
  static constexpr auto desc = variant_fields(field("device", &S::device),
                                              field("use_device_timing", &S::use_device_timing));
};
template <>
struct Json<audio_input_setting::InputDevice> {
  using S = audio_input_setting::InputDevice;
  static constexpr auto desc = variant_fields(field("device", &S::device),
                                              field("use_device_timing", &S::use_device_timing));
};
template <>
struct Json<audio_input_setting::ApplicationOutput> {
  using S = audio_input_setting::ApplicationOutput;
  static constexpr auto desc =
      variant_fields(field("window", &S::window), field("priority", &S::priority));
};
template <>
struct Json<AudioInputSetting> {
  static constexpr auto desc = internal_enum<AudioInputSetting>(
      "AudioInputSetting", "kind", {"desktop_output", "input_device", "application_output"});
};
template <>
struct Json<sample_rate_setting::Hz> {
  static constexpr auto desc = variant_fields(field("hz", &sample_rate_setting::Hz::hz));
};
template <>
struct Json<SampleRateSetting> {
  static constexpr auto desc =
      internal_enum<SampleRateSetting>("SampleRateSetting", "mode", {"auto", "hz"});
};
template <>
struct Json<channel_layout_setting::Layout> {
  static constexpr auto desc =
      variant_fields(field("layout", &channel_layout_setting::Layout::layout));
};
template <>
struct Json<ChannelLayoutSetting> {
  static constexpr auto desc =
      internal_enum<ChannelLayoutSetting>("ChannelLayoutSetting", "mode", {"auto", "layout"});
};
template <>
struct Json<AudioSourceSetting> {
  using S = AudioSourceSetting;
  static constexpr auto desc =
      record("AudioSourceSetting", field("id", &S::id), field("input", &S::input),
             field("volume_percent", &S::volume_percent), field("muted", &S::muted));
};
template <>
struct Json<AudioSettings> {
  using S = AudioSettings;
  static constexpr auto desc =
      record("AudioSettings", field("sources", &S::sources), field("sample_rate", &S::sample_rate),
             field("channel_layout", &S::channel_layout));
};

}  // namespace tolvar_transport::json
