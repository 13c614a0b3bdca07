/*
 * Resolves client recorder settings against a capabilities snapshot in a fixed order: target, then
 * video, audio and output, and finally encoders, all appending to one diagnostics list held in a
 * ResolutionContext. The video, audio and output stages keep going after an error and still
 * produce a value, so a single pass reports every problem, and the list's order follows the stage
 * order. The target stage alone can hold back later work: without a resolved target, video is not
 * checked and encoder resolution gets no output format. resolve_against then packages the results
 * as a SettingsResolution, or returns only the diagnostics as InvalidSettings.
 */
#include "recorder/settings/resolver.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/capture_types.h"

namespace recorder {

namespace {

namespace tt = tolvar_transport;
using tt::DiagnosticCode;
namespace text = diagnostic_text;

// One resolution: the diagnostics so far and the read-only inputs.
struct ResolutionContext {
  // These are references to the caller's inputs, so a context must not outlive the resolve_against
  // call that builds it.
  const tt::RecorderSettings& settings;
  const tt::RecorderCapabilities& capabilities;
  // Filled in the order problems are found; resolve_against moves it into whichever outcome it
  // returns.
  Diagnostics diagnostics;

  // Copies the view into an owned string, because the stored diagnostic must outlive the message
  // it was given, such as a capability's reason.
  void error(std::string path, DiagnosticCode code, std::string_view message) {
    push_error_diagnostic(diagnostics, std::move(path), code, std::string(message));
  }
  void warning(std::string path, DiagnosticCode code, std::string_view message) {
    push_warning_diagnostic(diagnostics, std::move(path), code, std::string(message));
  }
};

// A resolved target paired with what scene preparation needs. Only monitor targets fill
// plan.monitor and plan.native_size, and validate_target sets plan.target afterwards.
struct TargetResult {
  tt::ResolvedTargetSettings resolved;
  CapturePlan plan;
};

// Returns the first listed window that window_matches the request, or null. A request with empty
// title, class and exe returns the first listed window. The pointer points into `listed`.
template <class Listed, class Requested>
const Listed* find_window(const std::vector<Listed>& listed, const Requested& requested) {
  for (const auto& window : listed) {
    if (window_matches(requested.title, requested.class_name, requested.exe, window.title,
                       window.class_name, window.exe)) {
      return &window;
    }
  }
  return nullptr;
}

// Renders "title [class] exe", for example "Terminal [XTerm] xterm". It reads only those three
// fields, so it serves both listed and requested windows.
template <class Window>
std::string window_descriptor(const Window& window) {
  return fmt::format("{} [{}] {}", window.title, window.class_name, window.exe);
}

std::optional<TargetResult> validate_monitor(ResolutionContext& context,
                                             const tt::MonitorSourceSettings& settings) {
  const auto& monitors = context.capabilities.targets.monitors;
  const tt::MonitorCapability* chosen = nullptr;
  // An explicit monitor must match on both index and device id, with no fallback. For example, {1,
  // "HDMI-1"} fails when index 1 is DP-1.
  if (const auto* wanted = std::get_if<tt::MonitorTarget>(&settings.monitor)) {
    auto it = std::ranges::find_if(monitors, [&](const auto& monitor) {
      return monitor.index == wanted->index && monitor.device_id == wanted->device_id;
    });
    if (it != monitors.end()) chosen = &*it;
  } else {
    // With no explicit choice, the first primary monitor is taken, else the first listed one. Only
    // an empty monitor list leaves chosen null.
    auto it = std::ranges::find_if(monitors, &tt::MonitorCapability::is_primary);
    if (it == monitors.end()) it = monitors.begin();
    if (it != monitors.end()) chosen = &*it;
  }
  if (!chosen) {
    context.error("target.monitor", DiagnosticCode::MonitorUnavailable, text::kMonitorUnavailable);
    return std::nullopt;
  }
  TargetResult result;
  // The descriptor reads "display name (device id)".
  result.resolved = {tt::TargetKind::Monitor, settings.source_name,
                     fmt::format("{} ({})", chosen->display_name, chosen->device_id)};
  // The plan pins the exact monitor chosen here. Its native size is what a Source resolution
  // resolves to later.
  result.plan.monitor = tt::MonitorTarget{chosen->index, chosen->device_id};
  result.plan.native_size = NativeSize{chosen->width, chosen->height};
  return result;
}

std::optional<TargetResult> validate_window(ResolutionContext& context,
                                            const tt::WindowSourceSettings& settings) {
  // A window target with no window is an error, and resolution of this target ends here.
  if (!settings.window) {
    context.error("target.window", DiagnosticCode::WindowRequired, text::kWindowRequired);
    return std::nullopt;
  }
  TargetResult result;
  std::string descriptor;
  if (const auto* found = find_window(context.capabilities.targets.windows, *settings.window)) {
    descriptor = window_descriptor(*found);
  } else {
    // An unlisted window only warns, because the source attaches once the window appears. The
    // descriptor then comes from the request itself, and no native size is known.
    context.warning("target.window", DiagnosticCode::WindowUnavailable, text::kWindowUnavailable);
    descriptor = window_descriptor(*settings.window);
  }
  result.resolved = {tt::TargetKind::Window, settings.source_name, std::move(descriptor)};
  return result;
}

std::optional<TargetResult> validate_game(ResolutionContext& context,
                                          const tt::GameSourceSettings& settings) {
  using platform::CaptureKind;
  constexpr std::string_view kPath = "target.game.window";
  std::string descriptor;
  switch (settings.mode) {
    case tt::GameCaptureMode::AnyFullscreen:
    case tt::GameCaptureMode::Hotkey: {
      // Modes that hook a game on their own have no capture type on some platforms; they
      // are refused like a game window that is not capturable.
      const auto kind = settings.mode == tt::GameCaptureMode::Hotkey
                            ? CaptureKind::GameHotkey
                            : CaptureKind::GameAnyFullscreen;
      // Refuses the mode when its platform capture type has no Linux type, using the same code and
      // message as an uncapturable game window.
      if (!platform::capture_type(kind).linux_type) {
        context.error(std::string(kPath), DiagnosticCode::GameWindowUnavailable,
                      text::kGameWindowUnavailable);
        return std::nullopt;
      }
      descriptor = settings.mode == tt::GameCaptureMode::Hotkey ? "hotkey-selected game"
                                                                : "any fullscreen game";
      break;
    }
    // Window mode is stricter than a window target: a game window missing from game_windows is an
    // error, not a warning.
    case tt::GameCaptureMode::Window: {
      if (!settings.window) {
        context.error(std::string(kPath), DiagnosticCode::GameWindowRequired,
                      text::kGameWindowRequired);
        return std::nullopt;
      }
      const auto* found = find_window(context.capabilities.targets.game_windows, *settings.window);
      if (!found) {
        context.error(std::string(kPath), DiagnosticCode::GameWindowUnavailable,
                      text::kGameWindowUnavailable);
        return std::nullopt;
      }
      descriptor = window_descriptor(*found);
      break;
    }
  }
  // Game targets, like window targets, leave plan.native_size empty.
  TargetResult result;
  result.resolved = {tt::TargetKind::Game, settings.source_name, std::move(descriptor)};
  return result;
}

std::optional<TargetResult> validate_target(ResolutionContext& context) {
  const auto& target = context.settings.target;
  auto result = std::visit(
      [&](const auto& settings) -> std::optional<TargetResult> {
        using T = std::decay_t<decltype(settings)>;
        if constexpr (std::is_same_v<T, tt::MonitorSourceSettings>) {
          return validate_monitor(context, settings);
        } else if constexpr (std::is_same_v<T, tt::WindowSourceSettings>) {
          return validate_window(context, settings);
        } else {
          return validate_game(context, settings);
        }
      },
      target);
  // Stores the target settings in the plan exactly as requested, and only when the target
  // resolved.
  if (result) result->plan.target = target;
  return result;
}

// The fallback size is the first advertised video resolution, or 1920x1080 when none is
// advertised.
NativeSize auto_resolution(const ResolutionContext& context) {
  const auto& offered = context.capabilities.video.resolutions;
  if (offered.empty()) return {1920, 1080};
  return {offered.front().width, offered.front().height};
}

// Source takes the target's native size, which only monitors have. A window target therefore warns
// SourceResolutionUnknown and falls back to auto_resolution.
NativeSize resolve_size(ResolutionContext& context, const tt::ResolutionSetting& setting,
                        const std::optional<NativeSize>& native, std::string_view path) {
  if (std::holds_alternative<tt::resolution_setting::Source>(setting)) {
    if (native) return *native;
    context.warning(std::string(path), DiagnosticCode::SourceResolutionUnknown,
                    text::kSourceResolutionUnknown);
    return auto_resolution(context);
  }
  if (const auto* fixed = std::get_if<tt::resolution_setting::Fixed>(&setting)) {
    // A zero dimension is an error, yet the size is still returned so later stages run. For
    // example, Fixed{0, 1080} yields 0x1080 plus one error.
    if (fixed->width == 0 || fixed->height == 0) {
      context.error(std::string(path), DiagnosticCode::InvalidResolution, text::kInvalidResolution);
    }
    return {fixed->width, fixed->height};
  }
  // Any other alternative means automatic and takes auto_resolution without a diagnostic.
  return auto_resolution(context);
}

std::pair<std::uint32_t, std::uint32_t> resolve_fps(ResolutionContext& context) {
  const auto& presets = context.capabilities.video.fps;
  if (const auto* value = std::get_if<tt::fps_setting::Value>(&context.settings.video.fps)) {
    // A zero part is an error and skips the preset check, so 0/1 gives only InvalidFps.
    if (value->numerator == 0 || value->denominator == 0) {
      context.error("video.fps", DiagnosticCode::InvalidFps, text::kInvalidFps);
    } else if (std::ranges::none_of(presets, [&](const auto& preset) {
                 const auto* offered = std::get_if<tt::fps_setting::Value>(&preset.setting);
                 return offered && *offered == *value;
               })) {
      context.warning("video.fps", DiagnosticCode::CustomFps, text::kCustomFps);
    }
    // The requested value is returned even when it is invalid or custom.
    return {value->numerator, value->denominator};
  }
  // Automatic fps takes the first preset when it is a value with a non-zero numerator; otherwise
  // it gives 60/1.
  if (!presets.empty()) {
    const auto* first = std::get_if<tt::fps_setting::Value>(&presets.front().setting);
    if (first && first->numerator != 0) {
      return {first->numerator, first->denominator == 0 ? 60 : first->denominator};
    }
  }
  return {60, 1};
}

void resolve_adapter(ResolutionContext& context, tt::ResolvedVideoSettings& video) {
  const auto& adapters = context.capabilities.video.adapters;
  const tt::DisplayAdapterCapability* chosen = nullptr;
  if (const auto* wanted =
          std::get_if<tt::adapter_setting::Index>(&context.settings.video.adapter)) {
    // An explicit adapter is looked up by index alone.
    auto it = std::ranges::find(adapters, wanted->index, &tt::DisplayAdapterCapability::index);
    if (it != adapters.end()) chosen = &*it;
  } else {
    // With no explicit choice, the first recommended adapter is taken, else the first listed one.
    auto it = std::ranges::find_if(adapters, &tt::DisplayAdapterCapability::is_recommended);
    if (it == adapters.end()) it = adapters.begin();
    if (it != adapters.end()) chosen = &*it;
  }
  if (!chosen) {
    context.error("video.adapter", DiagnosticCode::AdapterUnavailable, text::kAdapterUnavailable);
    // Index 0 and an empty name keep the struct filled; the error already makes the settings
    // invalid.
    video.adapter_index = 0;
    video.adapter_name.clear();
    return;
  }
  video.adapter_index = chosen->index;
  video.adapter_name = chosen->name;
}

tt::ResolvedVideoSettings validate_video(ResolutionContext& context,
                                         const std::optional<NativeSize>& native) {
  const auto& settings = context.settings.video;
  tt::ResolvedVideoSettings video;
  // Base and output sizes are resolved independently, each under its own path, base first.
  const auto base =
      resolve_size(context, settings.base_resolution, native, "video.base_resolution");
  const auto output =
      resolve_size(context, settings.output_resolution, native, "video.output_resolution");
  video.base_width = base.width;
  video.base_height = base.height;
  video.output_width = output.width;
  video.output_height = output.height;
  // fps and then adapter are resolved after the sizes, so their diagnostics follow the size ones.
  std::tie(video.fps_num, video.fps_den) = resolve_fps(context);
  resolve_adapter(context, video);
  return video;
}

// An explicit id must exist among devices of the given kind. Otherwise it takes that kind's
// default device, else the first device of that kind. Null means nothing matched.
std::optional<std::string> choose_device(const ResolutionContext& context,
                                         const tt::DeviceSetting& setting,
                                         tt::AudioDeviceKind kind) {
  const auto& devices = context.capabilities.audio.devices;
  auto of_kind = [&](const auto& device) { return device.kind == kind; };
  if (const auto* wanted = std::get_if<tt::device_setting::Id>(&setting)) {
    auto it = std::ranges::find_if(
        devices, [&](const auto& device) { return of_kind(device) && device.id == wanted->id; });
    if (it == devices.end()) return std::nullopt;
    return it->id;
  }
  auto it = std::ranges::find_if(
      devices, [&](const auto& device) { return of_kind(device) && device.is_default; });
  if (it == devices.end()) it = std::ranges::find_if(devices, of_kind);
  if (it == devices.end()) return std::nullopt;
  return it->id;
}

tt::ResolvedAudioSource validate_audio_source(ResolutionContext& context,
                                              const tt::AudioSourceSetting& source,
                                              const std::string& prefix) {
  tt::ResolvedAudioSource resolved;
  resolved.id = source.id;
  resolved.volume_percent = source.volume_percent;
  resolved.muted = source.muted;
  // A volume above 100 is an error, but the value has already been copied into the result.
  if (source.volume_percent > 100) {
    context.error(prefix + ".volume_percent", DiagnosticCode::InvalidNumericValue,
                  text::kAudioVolumeInvalid);
  }
  auto device = [&](const tt::DeviceSetting& setting, tt::AudioDeviceKind kind) {
    auto chosen = choose_device(context, setting, kind);
    if (!chosen) {
      context.error(prefix + ".input.device", DiagnosticCode::AudioDeviceUnavailable,
                    text::kAudioDeviceUnavailable);
      // An unresolvable device reports an error and uses "default" as the id, so the source stays
      // complete.
      return std::string("default");
    }
    return *chosen;
  };
  std::visit(
      [&](const auto& input) {
        using T = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<T, tt::audio_input_setting::DesktopOutput>) {
          resolved.kind = tt::AudioInputKind::DesktopOutput;
          resolved.device_id = device(input.device, tt::AudioDeviceKind::Desktop);
        } else if constexpr (std::is_same_v<T, tt::audio_input_setting::InputDevice>) {
          resolved.kind = tt::AudioInputKind::InputDevice;
          resolved.device_id = device(input.device, tt::AudioDeviceKind::Input);
        } else {
          resolved.kind = tt::AudioInputKind::ApplicationOutput;
          const auto& support = context.capabilities.audio.application_output;
          // Application audio on a platform where it is unsupported is an error whose message is
          // the capability's own reason.
          if (const auto* unsupported =
                  std::get_if<tt::capability_support::Unsupported>(&support)) {
            context.error(prefix + ".input", DiagnosticCode::ApplicationAudioUnsupported,
                          unsupported->reason);
          }
          // An application window that is not listed only warns. The requested window is copied as
          // given either way.
          if (!find_window(context.capabilities.targets.windows, input.window)) {
            context.warning(prefix + ".input.window", DiagnosticCode::WindowUnavailable,
                            text::kApplicationWindowUnavailable);
          }
          resolved.window = input.window;
        }
      },
      source.input);
  return resolved;
}

tt::ResolvedAudioSettings validate_audio(ResolutionContext& context) {
  const auto& settings = context.settings.audio;
  const auto& offered = context.capabilities.audio;
  tt::ResolvedAudioSettings audio;
  std::set<std::string> seen_ids;
  for (std::size_t i = 0; i < settings.sources.size(); ++i) {
    const auto& source = settings.sources[i];
    const auto prefix = fmt::format("audio.sources[{}]", i);
    // Empty ids are never inserted, so every empty one is flagged; for a repeated id, only the
    // second and later uses are flagged. For example, ids "", "a", "a", "" flag indexes 0, 2 and
    // 3.
    if (source.id.empty() || !seen_ids.insert(source.id).second) {
      context.error(prefix + ".id", DiagnosticCode::AudioSourceIdInvalid,
                    text::kAudioSourceIdInvalid);
    }
    // The id diagnostic comes before the source's own diagnostics, and every source is resolved
    // even with a bad id.
    audio.sources.push_back(validate_audio_source(context, source, prefix));
  }

  if (const auto* hz = std::get_if<tt::sample_rate_setting::Hz>(&settings.sample_rate)) {
    audio.sample_rate_hz = hz->hz;
    // An explicit rate must be advertised, but it is kept even when it is not.
    if (std::ranges::find(offered.sample_rates_hz, hz->hz) == offered.sample_rates_hz.end()) {
      context.error("audio.sample_rate", DiagnosticCode::SampleRateUnavailable,
                    text::kSampleRateUnavailable);
    }
  } else if (std::ranges::find(offered.sample_rates_hz, 48000u) != offered.sample_rates_hz.end() ||
             offered.sample_rates_hz.empty()) {
    // Automatic rate: 48000 when it is advertised or when no rate is advertised, otherwise the
    // first advertised rate.
    audio.sample_rate_hz = 48000;
  } else {
    audio.sample_rate_hz = offered.sample_rates_hz.front();
  }

  const auto& layouts = offered.channel_layouts;
  if (const auto* layout =
          std::get_if<tt::channel_layout_setting::Layout>(&settings.channel_layout)) {
    audio.channel_layout = layout->layout;
    // An explicit layout must be advertised, but it is kept regardless.
    if (std::ranges::find(layouts, layout->layout) == layouts.end()) {
      context.error("audio.channel_layout", DiagnosticCode::ChannelLayoutUnavailable,
                    text::kChannelLayoutUnavailable);
    }
  } else if (layouts.empty() ||
             std::ranges::find(layouts, tt::ChannelLayout::Stereo) != layouts.end()) {
    // Automatic layout: stereo when it is advertised or when no layout is, otherwise the first
    // advertised layout.
    audio.channel_layout = tt::ChannelLayout::Stereo;
  } else {
    audio.channel_layout = layouts.front();
  }
  return audio;
}

// Two failures share one code. A kind not listed at all gets the fixed text. A kind listed but
// unsupported gets the capability's reason when present.
void check_output_destination(ResolutionContext& context, tt::DestinationKind kind) {
  const auto& destinations = context.capabilities.outputs.destinations;
  auto it = std::ranges::find(destinations, kind, &tt::OutputDestinationCapability::kind);
  if (it == destinations.end()) {
    context.error("output", DiagnosticCode::DestinationUnavailable,
                  text::kDestinationNotAdvertised);
  } else if (!it->supported) {
    context.error("output", DiagnosticCode::DestinationUnavailable,
                  it->reason ? std::string_view(*it->reason) : text::kDestinationNotAvailable);
  }
}

// True for an empty string or one made only of ASCII whitespace, such as "   " or a lone tab.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Gives the three-letter extension each format expects; all MP4 variants share "mp4".
std::string_view format_extension(tt::RecordingFormat format) {
  switch (format) {
    case tt::RecordingFormat::Matroska: return "mkv";
    case tt::RecordingFormat::Mp4:
    case tt::RecordingFormat::FragmentedMp4:
    case tt::RecordingFormat::HybridMp4: return "mp4";
    case tt::RecordingFormat::Mov: return "mov";
    case tt::RecordingFormat::Flv: return "flv";
  }
  // Reached only for a value outside the listed enumerators. An empty expectation never equals a
  // three-letter extension.
  return "";
}

// The text after the last dot of the path's last component: none without a dot, when the
// only dot starts the component, and for "..".
std::optional<std::string_view> path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes were trimmed first, so "out.mkv/" still yields "mkv". Trimming stops at one
  // character, so "/" stays as it is.
  auto slash = path.rfind('/');
  auto component = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (component == "..") return std::nullopt;
  auto dot = component.rfind('.');
  // "/tmp/.mkv" puts the dot at 0 and so has no extension, while "out.tar.mkv" gives "mkv".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return component.substr(dot + 1);
}

bool extension_matches(std::string_view path, tt::RecordingFormat format) {
  auto extension = path_extension(path);
  auto expected = format_extension(format);
  // Only exactly three characters can match, and they are then compared with ASCII case ignored.
  // So "MKV" matches Matroska and "mkvv" fails.
  if (!extension || extension->size() != 3) return false;
  return std::ranges::equal(*extension, expected, [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

tt::ResolvedOutputSettings resolve_file(ResolutionContext& context,
                                        const tt::output_settings::File& file) {
  // Destination, path, format and extension are checked in that order and every check runs. So an
  // empty path reports both OutputPathRequired and an extension mismatch.
  check_output_destination(context, tt::DestinationKind::File);
  const std::string path = file.path.string();
  if (path.empty()) {
    context.error("output.path", DiagnosticCode::OutputPathRequired, text::kOutputPathRequired);
  } else if (path.find('\0') != std::string::npos) {
    context.error("output.path", DiagnosticCode::OutputPathRequired, text::kOutputPathHasNul);
  }
  const auto& formats = context.capabilities.outputs.recording_formats;
  if (std::ranges::find(formats, file.format) == formats.end()) {
    context.error("output.format", DiagnosticCode::RecordingFormatUnavailable,
                  text::kRecordingFormatUnavailable);
  }
  if (!extension_matches(path, file.format)) {
    context.error("output.path", DiagnosticCode::RecordingFormatExtensionMismatch,
                  text::kRecordingFormatExtensionMismatch);
  }
  // The descriptor is the path prefixed with "file:".
  return {tt::resolved_output_settings::File{fmt::format("file:{}", path), file.format}};
}

tt::ResolvedOutputSettings resolve_stream(ResolutionContext& context,
                                          const tt::output_settings::Stream& stream) {
  check_output_destination(context, tt::DestinationKind::Stream);
  if (blank(stream.url)) {
    context.error("output.url", DiagnosticCode::StreamUrlRequired, text::kStreamUrlRequired);
  }
  if (blank(stream.key)) {
    context.error("output.key", DiagnosticCode::StreamKeyRequired, text::kStreamKeyRequired);
  }
  // The descriptor keeps the URL verbatim, trailing spaces included, and shows the key only as
  // "***".
  return {tt::resolved_output_settings::Stream{fmt::format("{} (key=***)", stream.url)}};
}

tt::ResolvedOutputSettings resolve_whip(ResolutionContext& context,
                                        const tt::output_settings::Whip& whip) {
  check_output_destination(context, tt::DestinationKind::Whip);
  if (blank(whip.url)) {
    context.error("output.url", DiagnosticCode::WhipUrlRequired, text::kWhipUrlRequired);
  }
  // Any bearer token that is present, even an empty one, shows as "***"; the token itself never
  // enters the descriptor.
  auto descriptor = whip.bearer_token ? fmt::format("whip:{} (token=***)", whip.url)
                                      : fmt::format("whip:{}", whip.url);
  return {tt::resolved_output_settings::Whip{std::move(descriptor)}};
}

tt::ResolvedOutputSettings resolve_output(ResolutionContext& context) {
  return std::visit(
      [&](const auto& output) -> tt::ResolvedOutputSettings {
        using T = std::decay_t<decltype(output)>;
        if constexpr (std::is_same_v<T, tt::output_settings::File>) {
          return resolve_file(context, output);
        } else if constexpr (std::is_same_v<T, tt::output_settings::Stream>) {
          return resolve_stream(context, output);
        } else {
          return resolve_whip(context, output);
        }
      },
      context.settings.output);
}

// Maps by alternative index, assuming File is alternative 0 and Stream is alternative 1. Every
// other alternative counts as WHIP.
tt::DestinationKind destination_of(const tt::OutputSettings& output) {
  switch (output.index()) {
    case 0: return tt::DestinationKind::File;
    case 1: return tt::DestinationKind::Stream;
    default: return tt::DestinationKind::Whip;
  }
}

}  // namespace

// Each requested field acts as a filter: empty matches anything, otherwise it needs exact byte
// equality. For example, ("", "", "xclock") matches the clock window by exe alone.
bool window_matches(std::string_view title, std::string_view class_name, std::string_view exe,
                    std::string_view listed_title, std::string_view listed_class,
                    std::string_view listed_exe) {
  return (title.empty() || title == listed_title) &&
         (class_name.empty() || class_name == listed_class) && (exe.empty() || exe == listed_exe);
}

ResolutionOutcome resolve_against(const tt::RecorderSettings& settings,
                                  const tt::RecorderCapabilities& capabilities) {
  ResolutionContext context{settings, capabilities, {}};
  auto target = validate_target(context);
  std::optional<tt::ResolvedVideoSettings> video;
  // Video is resolved only for a resolved target; otherwise no video diagnostic appears at all.
  // For example, fps 0/1 goes unreported when the window target is missing.
  if (target) video = validate_video(context, target->plan.native_size);
  // Audio and output run whatever the target outcome.
  auto audio = validate_audio(context);
  auto output = resolve_output(context);

  // Encoders get an output format only when video resolved. They also get the destination and the
  // number of audio sources.
  std::optional<OutputVideoFormat> format;
  if (video) {
    format = OutputVideoFormat{video->output_width, video->output_height, video->fps_num,
                               video->fps_den};
  }
  auto plan =
      resolve_encoders(settings.encoders, capabilities.encoders, destination_of(settings.output),
                       format, settings.audio.sources.size());
  if (!plan) {
    // Encoder diagnostics are appended after all the others.
    context.diagnostics.insert(context.diagnostics.end(), plan.error().begin(), plan.error().end());
  }
  // The outcome is invalid when any error was raised or a stage produced nothing; the second group
  // of checks guards the dereferences below.
  if (has_error_diagnostic(context.diagnostics) || !target || !video || !plan) {
    return InvalidSettings{std::move(context.diagnostics)};
  }
  tt::ResolvedRecorderSettings resolved{std::move(target->resolved),
                                        std::move(*video),
                                        std::move(audio),
                                        std::move(output),
                                        assemble_resolved_encoders(*plan),
                                        tt::SettingsApplication::NextRecording};
  // On success every diagnostic left is a warning and is returned as such; resolved settings
  // always apply to the next recording.
  return SettingsResolution{std::move(target->plan), std::move(resolved), *plan,
                            std::move(context.diagnostics)};
}

}  // namespace recorder
