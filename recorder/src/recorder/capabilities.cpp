/*
 * Builds the capabilities document from a platform probe and a libobs backend. Targets and video
 * come from the probe alone and cannot fail; audio devices, application audio, encoders and output
 * destinations come from backend queries. assemble_capabilities runs the parts in a fixed order
 * and returns at the first error, while failed device lists and unregistered output types turn
 * into default entries or unsupported destinations instead of errors.
 */
#include "recorder/capabilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <utility>

#include "platform/capture_types.h"
#include "recorder/encoders/resolution.h"

namespace recorder {

namespace {

namespace tt = tolvar_transport;
using platform::CaptureKind;
using tt::CapabilityErrorKind;

// Output and service types behind each destination. A destination is offered only when
// libobs registered all of them, so a client never picks one that fails at preparation.
constexpr std::string_view kFileOutput = "ffmpeg_muxer";
constexpr std::string_view kStreamOutput = "rtmp_output";
constexpr std::string_view kStreamService = "rtmp_custom";
// Gates only the HybridMp4 recording format, not a destination.
constexpr std::string_view kHybridMp4Output = "mp4_output";
constexpr std::string_view kWhipOutput = "whip_output";

constexpr std::string_view kFileUnavailableReason = "FFmpeg file output is not registered";
constexpr std::string_view kStreamUnavailableReason =
    "RTMP stream output or service is not registered";
constexpr std::string_view kWhipUnavailableReason = "obs-webrtc WHIP output is not registered";

// Folds only ASCII A to Z; every other byte, including UTF-8 multibyte sequences, passes through
// unchanged, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

// An item counts as the default when its value is "default" in any letter case or its name
// contains "default" anywhere, e.g. "The default microphone". The value is dereferenced, so
// callers pass only items that have one.
bool names_default(const DeviceListItem& item) {
  return ascii_lower(*item.value) == "default" ||
         ascii_lower(item.name).find("default") != std::string::npos;
}

// The devices of one audio capture kind: the "device_id" list of its libobs type, with a
// default entry in front when no listed device is the default.
std::vector<tt::AudioDeviceCapability> device_list(ObsBackend& backend, CaptureKind kind,
                                                   tt::AudioDeviceKind device_kind) {
  std::vector<tt::AudioDeviceCapability> devices;
  const auto& type = platform::capture_type(kind).linux_type;
  // A kind with no libobs type gets a default-constructed result, a value holding no list, which
  // falls through to the default entry alone.
  auto items = type ? backend.device_list(*type)
                    : std::expected<std::optional<std::vector<DeviceListItem>>, support::Error>{};
  // A failed property query degrades to the default entry alone; nothing is reported.
  if (items && *items) {
    for (const auto& item : **items) {
      // An entry without a value has no id to select it by and is skipped.
      if (!item.value) continue;
      devices.push_back({*item.value, item.name, device_kind, names_default(item)});
    }
  }
  // A listed default of this kind, wherever it stands, suppresses the synthetic one; otherwise the
  // synthetic entry goes first.
  if (std::ranges::none_of(devices, &tt::AudioDeviceCapability::is_default)) {
    devices.insert(devices.begin(), {"default", "Default", device_kind, true});
  }
  return devices;
}

void offer_resolution(tt::VideoCapabilities& video,
                      std::set<std::pair<std::uint32_t, std::uint32_t>>& seen, std::uint32_t width,
                      std::uint32_t height, std::string label, tt::ResolutionSource source) {
  // Zero sizes return before being marked as seen, so they never block a later real entry of that
  // size.
  if (width == 0 || height == 0) return;
  // The first label for a given size wins; a later monitor or preset of the same size is dropped.
  if (!seen.emplace(width, height).second) return;
  video.resolutions.push_back({width, height, std::move(label), source});
}

tt::OutputDestinationCapability destination(tt::DestinationKind kind, bool supported,
                                            std::string_view reason) {
  // A supported destination carries no reason; an unsupported one carries the fixed text.
  if (supported) return {kind, true, std::nullopt};
  return {kind, false, std::string(reason)};
}

}  // namespace

tt::TargetCapabilities target_capabilities(const platform::PlatformProbe& probe) {
  tt::TargetCapabilities targets;
  for (const auto& monitor : probe.monitors) {
    targets.monitors.push_back({monitor.index, monitor.device_id, monitor.display_name, monitor.x,
                                monitor.y, monitor.width, monitor.height, monitor.is_primary,
                                monitor.adapter_index, monitor.adapter_name, monitor.output_index});
  }
  for (const auto& window : probe.windows) {
    targets.windows.push_back({window.title, window.class_name, window.exe});
    // Game windows get the same entries as windows; nothing is filtered here.
    targets.game_windows.push_back({window.title, window.class_name, window.exe});
  }
  return targets;
}

tt::VideoCapabilities video_capabilities(const platform::PlatformProbe& probe) {
  tt::VideoCapabilities video;
  for (const auto& adapter : probe.adapters) {
    // Recommended marks the adapter whose index equals the preferred adapter's index; names are
    // not compared.
    video.adapters.push_back(
        {adapter.index, adapter.name, adapter.index == probe.preferred_adapter.index});
  }
  // Fixed whole-number rates, each sent as numerator over denominator 1.
  for (std::uint32_t fps : {30u, 60u, 120u, 144u, 240u}) {
    video.fps.push_back(
        {tt::FpsSetting{tt::fps_setting::Value{fps, 1}}, fmt::format("{} FPS", fps)});
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  // Two passes put the native sizes of primary monitors first, then the others in enumeration
  // order, so when sizes collide the primary monitor's label is the one kept.
  for (bool primary : {true, false}) {
    for (const auto& monitor : probe.monitors) {
      if (monitor.is_primary != primary) continue;
      offer_resolution(video, seen, monitor.width, monitor.height,
                       fmt::format("{} native", monitor.display_name),
                       tt::ResolutionSource::MonitorNative);
    }
  }
  constexpr std::array<std::tuple<std::uint32_t, std::uint32_t, std::string_view>, 4> kPresets{{
      {1280, 720, "720p"},
      {1920, 1080, "1080p"},
      {2560, 1440, "1440p"},
      {3840, 2160, "4K UHD"},
  }};
  // Presets come after every native size, so a preset equal to some monitor's size is dropped in
  // favour of the native label; e.g. a 1280x720 monitor removes the 720p preset.
  for (const auto& [width, height, label] : kPresets) {
    offer_resolution(video, seen, width, height, std::string(label), tt::ResolutionSource::Preset);
  }
  return video;
}

std::expected<tt::AudioCapabilities, support::Error> audio_device_capabilities(
    ObsBackend& backend) {
  tt::AudioCapabilities audio;
  auto desktop = device_list(backend, CaptureKind::DesktopAudio, tt::AudioDeviceKind::Desktop);
  auto input = device_list(backend, CaptureKind::InputAudio, tt::AudioDeviceKind::Input);
  std::set<std::pair<tt::AudioDeviceKind, std::string>> seen;
  // Desktop devices are added before input ones. Duplicates are keyed on kind and id together: a
  // repeated id within one kind keeps its first entry, while "default" under both kinds stays
  // twice.
  for (auto* list : {&desktop, &input}) {
    for (auto& device : *list) {
      if (seen.emplace(device.kind, device.id).second) audio.devices.push_back(std::move(device));
    }
  }

  // Per-application audio has no capture type on some platforms (none on Linux); it is then
  // unsupported without asking libobs.
  bool application_audio = false;
  if (const auto& type = platform::capture_type(CaptureKind::ApplicationAudio).linux_type) {
    auto registered = backend.source_type_registered(*type);
    // Unlike the device lists, a failed registration query is an error that ends assembly.
    if (!registered) {
      return std::unexpected(
          tt::capability_error(CapabilityErrorKind::ApplicationAudio, registered.error()));
    }
    // Set only when a capture type exists; otherwise the support stays false without asking
    // libobs.
    application_audio = *registered;
  }
  audio.application_output = application_audio
                                 ? tt::CapabilitySupport{tt::capability_support::Supported{}}
                                 : tt::CapabilitySupport{tt::capability_support::Unsupported{
                                       std::string(kApplicationAudioUnsupportedReason)}};
  audio.sample_rates_hz = {44100, 48000};
  audio.channel_layouts = {tt::ChannelLayout::Mono, tt::ChannelLayout::Stereo,
                           tt::ChannelLayout::Surround51, tt::ChannelLayout::Surround71};
  return audio;
}

tt::OutputCapabilities output_capabilities(ObsBackend& backend) {
  tt::OutputCapabilities outputs;
  const bool whip = backend.output_type_registered(kWhipOutput);
  outputs.recording_formats = {tt::RecordingFormat::Matroska, tt::RecordingFormat::Mp4,
                               tt::RecordingFormat::FragmentedMp4};
  // When registered, hybrid MP4 sits between fragmented MP4 and MOV, giving six formats instead of
  // five.
  if (backend.output_type_registered(kHybridMp4Output)) {
    outputs.recording_formats.push_back(tt::RecordingFormat::HybridMp4);
  }
  outputs.recording_formats.push_back(tt::RecordingFormat::Mov);
  outputs.recording_formats.push_back(tt::RecordingFormat::Flv);

  const bool file = backend.output_type_registered(kFileOutput);
  // Streaming needs both the RTMP output and the custom service; either one missing makes it
  // unsupported.
  const bool stream = backend.output_type_registered(kStreamOutput) &&
                      backend.service_type_registered(kStreamService);
  // Always three entries in the order File, Stream, Whip, supported or not.
  outputs.destinations = {
      destination(tt::DestinationKind::File, file, kFileUnavailableReason),
      destination(tt::DestinationKind::Stream, stream, kStreamUnavailableReason),
      destination(tt::DestinationKind::Whip, whip, kWhipUnavailableReason),
  };
  return outputs;
}

std::expected<tt::RecorderCapabilities, support::Error> assemble_capabilities(
    platform::PlatformProbe probe, ObsBackend& backend) {
  tt::RecorderCapabilities capabilities;
  // These two steps use the probe alone and cannot fail.
  capabilities.targets = target_capabilities(probe);
  capabilities.video = video_capabilities(probe);
  // Audio runs before the encoder lists, so an application-audio failure is reported even when the
  // encoders would fail too.
  auto audio = audio_device_capabilities(backend);
  if (!audio) return std::unexpected(std::move(audio.error()));
  capabilities.audio = std::move(*audio);
  auto encoders = encoder_capabilities(backend);
  if (!encoders) return std::unexpected(std::move(encoders.error()));
  capabilities.encoders = std::move(*encoders);
  // Outputs come last and never fail, so reaching here means success.
  capabilities.outputs = output_capabilities(backend);
  return capabilities;
}

}  // namespace recorder
