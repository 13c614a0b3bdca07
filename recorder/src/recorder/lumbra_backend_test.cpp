// With libobs started for real inside the display harness (Xvfb 1280x720, PulseAudio with a
// null sink, no GPU).
#include "recorder/lumbra_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "recorder/capabilities.h"
#include "recorder/recorder.h"
#include "support/test_folder.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;

// Starts a real recorder at the first probed monitor's size for both base and output, at 30/1 fps
// on the preferred adapter, with the answer watch left at its default. Failures throw instead of
// asserting because gtest's ASSERT macros can only be used in functions that return void.
std::unique_ptr<Recorder> start_recorder() {
  std::shared_ptr<platform::Platform> platform = platform::make_linux_platform();
  auto probe = platform::probe_platform(*platform);
  if (!probe) throw std::runtime_error(probe.error().to_string());
  // front() needs at least one monitor from the probe, and the display harness provides one.
  const auto& monitor = probe->monitors.front();
  InitialVideoConfig video{monitor.width,
                           monitor.height,
                           monitor.width,
                           monitor.height,
                           30,
                           1,
                           probe->preferred_adapter.index};
  // The libobs module config folder sits under the test folder and is created before libobs
  // starts.
  auto dir = support::testing::test_folder() / "obs-config";
  std::filesystem::create_directories(dir);
  auto recorder = build_recorder(video, std::move(*probe), dir, platform);
  if (!recorder) throw std::runtime_error(recorder.error().to_string());
  return std::move(*recorder);
}

// Compares the capabilities with what the harness offers: native monitor size first, a 1080p
// preset, exactly one recommended adapter, a default desktop audio device, and unsupported
// application audio.
TEST(RealCapabilities, DescribeThisMachine) {
  auto recorder = start_recorder();
  auto caps = recorder->capabilities(false).value();

  ASSERT_FALSE(caps.targets.monitors.empty());
  const auto& monitor = caps.targets.monitors.front();
  ASSERT_FALSE(caps.video.resolutions.empty());
  // The first resolution entry must be the monitor's native size, matched against the probed
  // monitor.
  EXPECT_EQ(caps.video.resolutions[0].source, tt::ResolutionSource::MonitorNative);
  EXPECT_EQ(caps.video.resolutions[0].width, monitor.width);
  EXPECT_EQ(caps.video.resolutions[0].height, monitor.height);
  EXPECT_TRUE(std::ranges::any_of(caps.video.resolutions, [](const auto& r) {
    return r.source == tt::ResolutionSource::Preset && r.label == "1080p";
  }));
  EXPECT_EQ(
      std::ranges::count_if(caps.video.adapters, &tt::DisplayAdapterCapability::is_recommended), 1);

  auto desktop_default = std::ranges::find_if(caps.audio.devices, [](const auto& d) {
    return d.kind == tt::AudioDeviceKind::Desktop && d.is_default;
  });
  EXPECT_NE(desktop_default, caps.audio.devices.end());
  EXPECT_EQ(caps.audio.application_output,
            (tt::CapabilitySupport{tt::capability_support::Unsupported{
                std::string(kApplicationAudioUnsupportedReason)}}));

  // The SVT-AV1 video encoder and the AAC audio encoder must both be registered in this libobs.
  ASSERT_FALSE(caps.encoders.video.empty());
  EXPECT_TRUE(std::ranges::any_of(caps.encoders.video,
                                  [](const auto& e) { return e.id == "ffmpeg_svt_av1"; }));
  EXPECT_TRUE(
      std::ranges::any_of(caps.encoders.audio, [](const auto& e) { return e.id == "ffmpeg_aac"; }));

  // A count of zero asserts that this libobs offers no hybrid MP4 format.
  EXPECT_EQ(std::ranges::count(caps.outputs.recording_formats, tt::RecordingFormat::HybridMp4), 0);
  // Exactly three destinations, in a fixed order. The first is supported, and the third, WHIP,
  // carries the reason that its output is not registered.
  ASSERT_EQ(caps.outputs.destinations.size(), 3u);
  EXPECT_TRUE(caps.outputs.destinations[0].supported);
  EXPECT_EQ(caps.outputs.destinations[2],
            (tt::OutputDestinationCapability{tt::DestinationKind::Whip, false,
                                             "obs-webrtc WHIP output is not registered"}));
}

// A fixed 640x360 file recording resolves to SVT-AV1 and resets libobs's video to that size. The
// same settings with a stream output then fail, because no compatible video encoder is available
// for streaming.
TEST(RealCapabilities, SettingsResolveAndResetTheVideo) {
  auto recorder = start_recorder();
  tt::RecorderSettings settings;
  settings.target = tt::MonitorSourceSettings{};
  settings.video.output_resolution = tt::resolution_setting::Fixed{640, 360};
  settings.audio.sources = {{"desktop", tt::audio_input_setting::DesktopOutput{}, 100, false}};
  settings.output = tt::output_settings::File{"/tmp/core-test.mkv", tt::RecordingFormat::Matroska};
  auto reply = recorder->update_settings(0, settings);
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_TRUE(reply->resolved);
  EXPECT_EQ(reply->resolved->encoders.video.id, "ffmpeg_svt_av1");
  EXPECT_EQ(reply->resolved->video.output_width, 640u);
  // Away from the monitor's size, so a reset that never reached libobs shows.
  EXPECT_EQ(recorder->applied_video_size(), (VideoSize{640u, 360u}));

  settings.output = tt::output_settings::Stream{"rtmp://localhost/live", "key"};
  auto stream = recorder->update_settings(1, settings);
  ASSERT_FALSE(stream);
  // The error text must name the encoders.video.selection path, so the failure is traced to
  // encoder choice and not to some other setting.
  EXPECT_NE(stream.error().to_string().find("encoders.video.selection: no compatible video encoder "
                                            "is available"),
            std::string::npos)
      << stream.error().to_string();
}

// Only checks that libobs reports some non-empty version text.
TEST(RealCapabilities, LibobsVersionIsKnown) {
  auto recorder = start_recorder();
  auto version = recorder->libobs_version();
  ASSERT_TRUE(version);
  EXPECT_FALSE(version->empty());
}

}  // namespace
}  // namespace recorder
