/*
 * Tests settings resolution against one fake machine built through assemble_capabilities. The
 * table test starts each case from valid monitor-and-file settings and applies one change. It
 * compares the exact ordered list of diagnostic paths, codes and severities. It then checks that
 * each message is a known text for its code, and that the outcome is invalid exactly when an error
 * is expected. Two further tests check the concrete values chosen for the baseline and that output
 * descriptors hide stream keys and WHIP tokens.
 */
#include "recorder/settings/resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "recorder/capabilities.h"
#include "recorder/testing/fakes.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using tt::DiagnosticCode;
using tt::DiagnosticSeverity;
// Short names keep the expectation table readable.
constexpr auto E = DiagnosticSeverity::Error;
constexpr auto W = DiagnosticSeverity::Warning;

// The machine of these tests: two monitors (the second primary), two windows, PulseAudio's
// default devices, the encoders of a machine without a GPU.
tt::RecorderCapabilities machine() {
  // The resolved-settings test expects index 1, DP-1 at 1920x1080, as the default choice, so this
  // list exercises the primary-before-first rule.
  platform::PlatformProbe probe;
  probe.monitors = {testing::monitor(0, "HDMI-1", 1280, 720, false),
                    testing::monitor(1, "DP-1", 1920, 1080, true)};
  probe.adapters = {{0, "llvmpipe"}};
  probe.preferred_adapter = {0, "llvmpipe"};
  // These are the windows that window targets and application audio match against; the cases below
  // use "xclock" and "Terminal"/"XTerm".
  probe.windows = {{"clock", "XClock", "xclock"}, {"Terminal", "XTerm", "xterm"}};
  auto obs = std::make_shared<testing::FakeObs>();
  // Desktop-output devices the fake backend reports; the resolved-settings test expects "default"
  // to end up chosen.
  obs->devices["pulse_output_capture"] = {{"Default", "default", false},
                                          {"Monitor of Null", "null.monitor", false}};
  testing::FakeBackend backend(obs);
  // value() throws if assembly fails, so a broken fake aborts the test instead of yielding an
  // empty machine.
  return assemble_capabilities(std::move(probe), backend).value();
}

// A desktop-output source at volume 100, unmuted, using the given device setting or a
// default-constructed one.
tt::AudioSourceSetting desktop(std::string id, tt::DeviceSetting device = {}) {
  return {std::move(id), tt::audio_input_setting::DesktopOutput{std::move(device), false}, 100,
          false};
}

// This baseline resolves with no diagnostic at all: default monitor, one desktop source "desk",
// and a Matroska file whose .mkv extension matches.
tt::RecorderSettings base_settings() {
  tt::RecorderSettings settings;
  tt::MonitorSourceSettings monitor;
  monitor.source_name = "screen";
  settings.target = monitor;
  settings.audio.sources = {desktop("desk")};
  settings.output = tt::output_settings::File{"/tmp/out.mkv", tt::RecordingFormat::Matroska};
  return settings;
}

// One expected diagnostic; the message is checked separately against fixed_messages.
struct Want {
  std::string path;
  DiagnosticCode code;
  DiagnosticSeverity severity;
};

// change may be empty, which leaves the baseline unchanged.
struct Case {
  std::string name;
  std::function<void(tt::RecorderSettings&)> change;
  std::vector<Want> want;
};

tt::WindowSourceSettings window_target(std::string title, std::string class_name, std::string exe) {
  tt::WindowSourceSettings window;
  window.source_name = "win";
  window.window = tt::WindowTarget{std::move(title), std::move(class_name), std::move(exe)};
  return window;
}

tt::GameSourceSettings game(tt::GameCaptureMode mode, std::optional<tt::GameWindowTarget> window) {
  tt::GameSourceSettings settings;
  settings.source_name = "game";
  settings.mode = mode;
  settings.window = std::move(window);
  return settings;
}

tt::RecorderSettings with(const std::function<void(tt::RecorderSettings&)>& change) {
  auto settings = base_settings();
  // A null change is skipped, so the first case tests the bare baseline.
  if (change) change(settings);
  return settings;
}

Diagnostics diagnostics_of(const ResolutionOutcome& outcome) {
  // Invalid outcomes carry every diagnostic and successful ones carry only warnings; either way
  // the table sees a single list.
  if (const auto* invalid = std::get_if<InvalidSettings>(&outcome)) return invalid->diagnostics;
  return std::get<SettingsResolution>(outcome).warnings;
}

// The message a client reads for each code raised on the test machine.
const std::map<DiagnosticCode, std::set<std::string>>& fixed_messages() {
  // Keyed by code, with a set because some codes have several texts, such as the window warning
  // for targets and for application audio. Some texts are not resolver constants, and whatever
  // text arrives must be listed here.
  static const std::map<DiagnosticCode, std::set<std::string>> messages = {
      {DiagnosticCode::MonitorUnavailable, {"requested monitor is not available"}},
      {DiagnosticCode::WindowRequired, {"window target must be selected before recording"}},
      {DiagnosticCode::WindowUnavailable,
       {"requested window is not currently visible; the source attaches when it appears",
        "requested application window is not currently visible; the source attaches when it "
        "appears"}},
      {DiagnosticCode::GameWindowRequired,
       {"game window target must be selected when game capture mode is window"}},
      {DiagnosticCode::GameWindowUnavailable,
       {"requested game window is not currently capturable"}},
      {DiagnosticCode::InvalidResolution, {"resolution dimensions must be greater than zero"}},
      {DiagnosticCode::SourceResolutionUnknown,
       {"source resolution is unknown; using default video resolution"}},
      {DiagnosticCode::InvalidFps, {"fps numerator and denominator must be greater than zero"}},
      {DiagnosticCode::CustomFps,
       {"fps is not one of the advertised presets; it will be treated as custom"}},
      {DiagnosticCode::AdapterUnavailable, {"requested display adapter is not available"}},
      {DiagnosticCode::AudioSourceIdInvalid, {"audio source id must be non-empty and unique"}},
      {DiagnosticCode::InvalidNumericValue,
       {"audio source volume must be between 0 and 100",
        "Bitrate must be between 250 and 100000 in steps of 250"}},
      {DiagnosticCode::ApplicationAudioUnsupported, {"requires Windows 10 build 19041 or later"}},
      {DiagnosticCode::AudioDeviceUnavailable, {"requested audio device is not available"}},
      {DiagnosticCode::SampleRateUnavailable, {"requested audio sample rate is not available"}},
      {DiagnosticCode::AudioSourceLimitExceeded, {"at most 5 audio sources can be declared"}},
      {DiagnosticCode::OutputPathRequired,
       {"file recording path must not be empty",
        "file recording path must not contain a NUL character"}},
      {DiagnosticCode::RecordingFormatUnavailable, {"requested recording format is not available"}},
      {DiagnosticCode::RecordingFormatExtensionMismatch,
       {"file extension must match the selected recording format"}},
      {DiagnosticCode::DestinationUnavailable, {"obs-webrtc WHIP output is not registered"}},
      {DiagnosticCode::StreamUrlRequired, {"stream URL must not be empty"}},
      {DiagnosticCode::StreamKeyRequired, {"stream key must not be empty"}},
      {DiagnosticCode::WhipUrlRequired, {"WHIP URL must not be empty"}},
      {DiagnosticCode::VideoEncoderUnavailable, {"no compatible video encoder is available"}},
      {DiagnosticCode::AudioEncoderIncompatible,
       {"selected audio encoder is not compatible with the selected output destination"}},
      {DiagnosticCode::WhipRequiresOpus, {"WHIP output requires an Opus audio encoder"}},
  };
  return messages;
}

TEST(ResolveSettings, DiagnosticsTable) {
  using namespace tt;
  const std::vector<Case> cases = {
      {"valid monitor file settings", nullptr, {}},
      {"monitor by index and device id",
       [](auto& s) {
         std::get<MonitorSourceSettings>(s.target).monitor = MonitorTarget{0, "HDMI-1"};
       },
       {}},
      {"monitor index and device id of different monitors",
       [](auto& s) {
         // Index 1 exists and HDMI-1 exists, but not on the same monitor, so the pair fails.
         std::get<MonitorSourceSettings>(s.target).monitor = MonitorTarget{1, "HDMI-1"};
       },
       {{"target.monitor", DiagnosticCode::MonitorUnavailable, E}}},
      {"window without a window, video left unchecked",
       [](auto& s) {
         // The missing window stops the target, so video is never checked and the invalid fps 0/1
         // produces no diagnostic.
         s.target = WindowSourceSettings{};
         s.video.fps = fps_setting::Value{0, 1};
       },
       {{"target.window", DiagnosticCode::WindowRequired, E}}},
      {"window not open is a warning, source size unknown too",
       [](auto& s) {
         s.target = window_target("Editor", "", "");
         // A window has no native size, so Source resolution warns as well; two warnings keep the
         // outcome valid.
         s.video.base_resolution = resolution_setting::Source{};
       },
       {{"target.window", DiagnosticCode::WindowUnavailable, W},
        {"video.base_resolution", DiagnosticCode::SourceResolutionUnknown, W}}},
      {"window matched by exe", [](auto& s) { s.target = window_target("", "", "xclock"); }, {}},
      {"game window not listed suppresses video checks",
       [](auto& s) {
         // The unlisted game window fails the target, so the zero output width is never reported.
         s.target = game(GameCaptureMode::Window, GameWindowTarget{"Quake", "", ""});
         s.video.output_resolution = resolution_setting::Fixed{0, 720};
       },
       {{"target.game.window", DiagnosticCode::GameWindowUnavailable, E}}},
      {"game window mode without a window",
       [](auto& s) { s.target = game(GameCaptureMode::Window, std::nullopt); },
       {{"target.game.window", DiagnosticCode::GameWindowRequired, E}}},
      {"game capture of any fullscreen window is not available here",
       [](auto& s) { s.target = game(GameCaptureMode::AnyFullscreen, std::nullopt); },
       {{"target.game.window", DiagnosticCode::GameWindowUnavailable, E}}},
      {"game capture of a listed window",
       [](auto& s) {
         // Expected to resolve, so the Terminal window must be among this machine's game windows;
         // the empty exe matches any.
         s.target = game(GameCaptureMode::Window, GameWindowTarget{"Terminal", "XTerm", ""});
       },
       {}},
      {"zero sizes",
       [](auto& s) {
         // Each zero dimension reports under its own path, base before output.
         s.video.base_resolution = resolution_setting::Fixed{0, 1080};
         s.video.output_resolution = resolution_setting::Fixed{1280, 0};
       },
       {{"video.base_resolution", DiagnosticCode::InvalidResolution, E},
        {"video.output_resolution", DiagnosticCode::InvalidResolution, E}}},
      {"fps 50/1 is custom",
       [](auto& s) {
         s.video.fps = fps_setting::Value{50, 1};
       },
       {{"video.fps", DiagnosticCode::CustomFps, W}}},
      {"fps 120/2 is not reduced",
       [](auto& s) {
         // 120/2 equals 60 fps but is not reduced, so it counts as custom while 60/1 below is a
         // preset.
         s.video.fps = fps_setting::Value{120, 2};
       },
       {{"video.fps", DiagnosticCode::CustomFps, W}}},
      {"fps 60/1 is a preset",
       [](auto& s) {
         s.video.fps = fps_setting::Value{60, 1};
       },
       {}},
      {"fps 0/1",
       [](auto& s) {
         s.video.fps = fps_setting::Value{0, 1};
       },
       {{"video.fps", DiagnosticCode::InvalidFps, E}}},
      {"adapter 3",
       [](auto& s) { s.video.adapter = adapter_setting::Index{3}; },
       {{"video.adapter", DiagnosticCode::AdapterUnavailable, E}}},
      {"audio ids empty and repeated",
       [](auto& s) {
         // Only the first "a" is accepted, and every empty id is flagged, giving indexes 0, 2 and
         // 3.
         s.audio.sources = {desktop(""), desktop("a"), desktop("a"), desktop("")};
       },
       {{"audio.sources[0].id", DiagnosticCode::AudioSourceIdInvalid, E},
        {"audio.sources[2].id", DiagnosticCode::AudioSourceIdInvalid, E},
        {"audio.sources[3].id", DiagnosticCode::AudioSourceIdInvalid, E}}},
      {"volume 101",
       [](auto& s) { s.audio.sources[0].volume_percent = 101; },
       {{"audio.sources[0].volume_percent", DiagnosticCode::InvalidNumericValue, E}}},
      {"device by id",
       [](auto& s) { s.audio.sources = {desktop("d", device_setting::Id{"null.monitor"})}; },
       {}},
      {"device missing and no input device listed is fine by default",
       [](auto& s) {
         // Only the unknown id errors; the mic source with a default device setting is expected to
         // resolve without a diagnostic.
         s.audio.sources = {desktop("d", device_setting::Id{"gone"}),
                            {"mic", audio_input_setting::InputDevice{}, 50, false}};
       },
       {{"audio.sources[0].input.device", DiagnosticCode::AudioDeviceUnavailable, E}}},
      {"application audio",
       [](auto& s) {
         // Application audio is unsupported here and "Nope" is not a listed window, giving an
         // error and then a warning, in that order.
         s.audio.sources = {
             {"app", audio_input_setting::ApplicationOutput{{"Nope", "", ""}}, 100, false}};
       },
       {{"audio.sources[0].input", DiagnosticCode::ApplicationAudioUnsupported, E},
        {"audio.sources[0].input.window", DiagnosticCode::WindowUnavailable, W}}},
      {"sample rate and layout not offered",
       [](auto& s) {
         // Only the sample rate is flagged, so mono must be an advertised layout on this machine.
         s.audio.sample_rate = sample_rate_setting::Hz{22050};
         s.audio.channel_layout = channel_layout_setting::Layout{ChannelLayout::Mono};
       },
       {{"audio.sample_rate", DiagnosticCode::SampleRateUnavailable, E}}},
      {"six audio sources",
       [](auto& s) {
         s.audio.sources.clear();
         // Six otherwise valid sources, so only the one diagnostic on the whole sources list is
         // expected.
         for (int i = 0; i < 6; ++i) s.audio.sources.push_back(desktop("s" + std::to_string(i)));
       },
       {{"audio.sources", DiagnosticCode::AudioSourceLimitExceeded, E}}},
      {"empty path",
       [](auto& s) {
         // An empty path fails both the path check and the extension check.
         s.output = output_settings::File{"", RecordingFormat::Matroska};
       },
       {{"output.path", DiagnosticCode::OutputPathRequired, E},
        {"output.path", DiagnosticCode::RecordingFormatExtensionMismatch, E}}},
      {"path with a NUL",
       [](auto& s) {
         // The explicit length keeps the embedded NUL. The extension still reads "mkv", so only
         // the NUL is reported.
         s.output =
             output_settings::File{std::string("/tmp/a\0b.mkv", 12), RecordingFormat::Matroska};
       },
       {{"output.path", DiagnosticCode::OutputPathRequired, E}}},
      {"upper-case extension",
       [](auto& s) {
         s.output = output_settings::File{"/tmp/out.MKV", RecordingFormat::Matroska};
       },
       {}},
      {"fragmented mp4 in .mp4",
       [](auto& s) {
         s.output = output_settings::File{"/tmp/out.mp4", RecordingFormat::FragmentedMp4};
       },
       {}},
      {"dot-first component",
       [](auto& s) {
         // A leading dot marks a hidden name, not an extension.
         s.output = output_settings::File{"/tmp/.mkv", RecordingFormat::Matroska};
       },
       {{"output.path", DiagnosticCode::RecordingFormatExtensionMismatch, E}}},
      {"no extension",
       [](auto& s) {
         s.output = output_settings::File{"/tmp/out", RecordingFormat::Matroska};
       },
       {{"output.path", DiagnosticCode::RecordingFormatExtensionMismatch, E}}},
      {"four-letter extension",
       [](auto& s) {
         s.output = output_settings::File{"/tmp/out.mkvv", RecordingFormat::Matroska};
       },
       {{"output.path", DiagnosticCode::RecordingFormatExtensionMismatch, E}}},
      {"hybrid mp4 not registered",
       [](auto& s) {
         // The extension is right, but HybridMp4 is not an advertised format on this machine.
         s.output = output_settings::File{"/tmp/out.mp4", RecordingFormat::HybridMp4};
       },
       {{"output.format", DiagnosticCode::RecordingFormatUnavailable, E}}},
      {"stream without a GPU encoder, blank url and key",
       [](auto& s) {
         // A whitespace-only URL and key count as blank, and the encoder error expected here shows
         // that no video encoder on this machine suits a stream.
         s.output = output_settings::Stream{"   ", "\t"};
       },
       {{"output.url", DiagnosticCode::StreamUrlRequired, E},
        {"output.key", DiagnosticCode::StreamKeyRequired, E},
        {"encoders.video.selection", DiagnosticCode::VideoEncoderUnavailable, E}}},
      {"whip is not registered",
       [](auto& s) {
         // WHIP is listed but unsupported here, so the destination error comes first, then the
         // empty URL.
         s.output = output_settings::Whip{"", std::nullopt};
       },
       {{"output", DiagnosticCode::DestinationUnavailable, E},
        {"output.url", DiagnosticCode::WhipUrlRequired, E},
        {"encoders.video.selection", DiagnosticCode::VideoEncoderUnavailable, E}}},
      {"aac by id on whip",
       [](auto& s) {
         s.output = output_settings::Whip{"https://example.com/whip", std::nullopt};
         // AAC on WHIP raises two audio errors in order: incompatibility, then the Opus
         // requirement.
         s.encoders.audio.selection = encoder_selection::Id{"ffmpeg_aac"};
       },
       {{"output", DiagnosticCode::DestinationUnavailable, E},
        {"encoders.video.selection", DiagnosticCode::VideoEncoderUnavailable, E},
        {"encoders.audio.selection", DiagnosticCode::AudioEncoderIncompatible, E},
        {"encoders.audio.selection", DiagnosticCode::WhipRequiresOpus, E}}},
      {"bitrate step",
       [](auto& s) {
         // 6100 is not a multiple of 250, so the bitrate is refused.
         s.encoders.video.rate_control = rate_control_setting::Cbr{numeric_setting::Value{6100}};
       },
       {{"encoders.video.rate_control.bitrate_kbps", DiagnosticCode::InvalidNumericValue, E}}},
  };
  // Built once and shared read-only by every case.
  const auto capabilities = machine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = resolve_against(with(c.change), capabilities);
    auto diagnostics = diagnostics_of(outcome);
    std::vector<std::string> got, want;
    for (const auto& d : diagnostics) {
      // Path, code and severity are formatted as strings, so a mismatch prints both whole lists.
      got.push_back(
          fmt::format("{} {} {}", d.path, static_cast<int>(d.code), static_cast<int>(d.severity)));
    }
    for (const auto& w : c.want) {
      want.push_back(
          fmt::format("{} {} {}", w.path, static_cast<int>(w.code), static_cast<int>(w.severity)));
    }
    EXPECT_EQ(got, want);
    for (const auto& d : diagnostics) {
      auto fixed = fixed_messages().find(d.code);
      // Every raised code must have known texts; otherwise ASSERT ends the test here.
      ASSERT_NE(fixed, fixed_messages().end()) << d.path;
      EXPECT_TRUE(fixed->second.contains(d.message)) << d.path << ": " << d.message;
    }
    const bool has_error =
        std::ranges::any_of(c.want, [](const auto& w) { return w.severity == E; });
    // The outcome kind must follow from the expected severities alone.
    EXPECT_EQ(std::holds_alternative<InvalidSettings>(outcome), has_error);
  }
}

TEST(ResolveSettings, ResolvedMonitorFileSettings) {
  auto outcome = resolve_against(base_settings(), machine());
  ASSERT_TRUE(std::holds_alternative<SettingsResolution>(outcome));
  const auto& resolution = std::get<SettingsResolution>(outcome);
  const auto& resolved = resolution.resolved;
  EXPECT_EQ(resolved.target.kind, tt::TargetKind::Monitor);
  EXPECT_EQ(resolved.target.source_name, "screen");
  // Default selection picked the primary DP-1; the descriptor is the display name, then the device
  // id.
  EXPECT_EQ(resolved.target.descriptor, "Display DP-1 (DP-1)");
  EXPECT_EQ(resolved.video.base_width, 1920u);
  EXPECT_EQ(resolved.video.output_height, 1080u);
  // Automatic fps takes the first advertised preset, which must be 30/1 on this machine.
  EXPECT_EQ(resolved.video.fps_num, 30u);
  EXPECT_EQ(resolved.video.fps_den, 1u);
  EXPECT_EQ(resolved.video.adapter_name, "llvmpipe");
  ASSERT_EQ(resolved.audio.sources.size(), 1u);
  EXPECT_EQ(resolved.audio.sources[0].device_id, "default");
  // 48000 Hz and stereo come from the automatic rules, since the baseline requests neither.
  EXPECT_EQ(resolved.audio.sample_rate_hz, 48000u);
  EXPECT_EQ(resolved.audio.channel_layout, tt::ChannelLayout::Stereo);
  EXPECT_EQ(resolved.encoders.video.id, "ffmpeg_svt_av1");
  EXPECT_EQ(resolved.applies, tt::SettingsApplication::NextRecording);
  EXPECT_EQ(resolution.capture.monitor, (tt::MonitorTarget{1, "DP-1"}));
  EXPECT_EQ(resolution.capture.native_size, (NativeSize{1920, 1080}));
  // One audio source gives one audio track.
  EXPECT_EQ(resolution.encoders.audio_tracks, 1u);
}

TEST(ResolveSettings, OutputDescriptorsHideSecrets) {
  auto capabilities = machine();
  // Pretend WHIP and an H.264 encoder exist, so every destination resolves.
  capabilities.outputs.destinations[2].supported = true;
  // Copies the first video encoder under an H.264 id, so stream and WHIP outputs find a compatible
  // one.
  capabilities.encoders.video.push_back(capabilities.encoders.video[0]);
  capabilities.encoders.video.back().id = "obs_nvenc_h264_tex";
  capabilities.encoders.audio.push_back(capabilities.encoders.audio[0]);
  struct Case {
    tt::OutputSettings output;
    std::string want;
  };
  // The stream URL's trailing space survives into the descriptor, and an empty WHIP token still
  // shows as hidden.
  const Case cases[] = {
      {tt::output_settings::Stream{"rtmp://host/app ", "secret"}, "rtmp://host/app  (key=***)"},
      {tt::output_settings::Whip{"https://w", std::nullopt}, "whip:https://w"},
      {tt::output_settings::Whip{"https://w", ""}, "whip:https://w (token=***)"},
      {tt::output_settings::File{"/tmp/a.flv", tt::RecordingFormat::Flv}, "file:/tmp/a.flv"},
  };
  for (const auto& c : cases) {
    auto settings = base_settings();
    settings.output = c.output;
    if (std::holds_alternative<tt::output_settings::Whip>(c.output)) {
      // WHIP needs Opus, so those cases pick the audio encoder by id.
      settings.encoders.audio.selection = tt::encoder_selection::Id{"ffmpeg_opus"};
    }
    auto outcome = resolve_against(settings, capabilities);
    ASSERT_TRUE(std::holds_alternative<SettingsResolution>(outcome)) << c.want;
    const auto& output = std::get<SettingsResolution>(outcome).resolved.output;
    // Every resolved output alternative has a descriptor field, which is read generically.
    std::string got = std::visit([](const auto& o) { return o.descriptor; }, output);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace recorder
