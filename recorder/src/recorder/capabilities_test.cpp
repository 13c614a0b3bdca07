#include "recorder/capabilities.h"

#include <gtest/gtest.h>

#include "recorder/testing/fakes.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using testing::monitor;

platform::PlatformProbe probe_with(std::vector<platform::MonitorInfo> monitors) {
  platform::PlatformProbe probe;
  probe.monitors = std::move(monitors);
  probe.adapters = {{0, "llvmpipe"}, {1, "card1"}};
  probe.preferred_adapter = {1, "card1"};
  probe.windows = {{"clock", "XClock", "xclock"}, {"term", "XTerm", "xterm"}};
  return probe;
}

std::vector<std::string> labels(const tt::VideoCapabilities& video) {
  std::vector<std::string> out;
  for (const auto& r : video.resolutions) out.push_back(r.label);
  return out;
}

TEST(VideoCapabilities, PrimaryNativeSizeComesFirstAndReplacesItsPreset) {
  auto video = video_capabilities(
      probe_with({monitor(0, "HDMI-1", 1280, 720, false), monitor(1, "DP-1", 1920, 1080, true)}));
  EXPECT_EQ(labels(video), (std::vector<std::string>{"Display DP-1 native", "Display HDMI-1 native",
                                                     "1440p", "4K UHD"}));
  EXPECT_EQ(video.resolutions[0].source, tt::ResolutionSource::MonitorNative);
  EXPECT_EQ(video.resolutions[2].source, tt::ResolutionSource::Preset);
}

TEST(VideoCapabilities, SameSizedMonitorsAndZeroSizesGiveOneEntry) {
  auto video = video_capabilities(
      probe_with({monitor(0, "A", 0, 1080, true), monitor(1, "B", 2560, 1440, false),
                  monitor(2, "C", 2560, 1440, false)}));
  EXPECT_EQ(labels(video),
            (std::vector<std::string>{"Display B native", "720p", "1080p", "4K UHD"}));
}

TEST(VideoCapabilities, AdaptersAndFrameRates) {
  auto video = video_capabilities(probe_with({monitor(0, "A", 1280, 720, true)}));
  ASSERT_EQ(video.adapters.size(), 2u);
  EXPECT_FALSE(video.adapters[0].is_recommended);
  EXPECT_TRUE(video.adapters[1].is_recommended);
  ASSERT_EQ(video.fps.size(), 5u);
  EXPECT_EQ(video.fps[0].label, "30 FPS");
  EXPECT_EQ(video.fps[4].label, "240 FPS");
  EXPECT_EQ(video.fps[3].setting, (tt::FpsSetting{tt::fps_setting::Value{144, 1}}));
}

TEST(TargetCapabilities, GameWindowsRepeatTheWindows) {
  auto targets = target_capabilities(probe_with({monitor(0, "A", 1280, 720, true)}));
  ASSERT_EQ(targets.windows.size(), 2u);
  ASSERT_EQ(targets.game_windows.size(), 2u);
  EXPECT_EQ(targets.game_windows[1].class_name, "XTerm");
  EXPECT_EQ(targets.monitors[0].device_id, "A");
}

class AudioCapabilitiesTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeObs> obs = std::make_shared<testing::FakeObs>();
  testing::FakeBackend backend{obs};
};

TEST_F(AudioCapabilitiesTest, ADefaultEntryLeadsWhenNoDeviceIsTheDefault) {
  obs->devices["pulse_output_capture"] = {{"Speakers", "alsa_output.speakers", false},
                                          {"Numbered", std::nullopt, false}};
  obs->failing_device_queries = {"pulse_input_capture"};
  auto audio = audio_device_capabilities(backend).value();
  ASSERT_EQ(audio.devices.size(), 3u);
  EXPECT_EQ(audio.devices[0],
            (tt::AudioDeviceCapability{"default", "Default", tt::AudioDeviceKind::Desktop, true}));
  EXPECT_EQ(audio.devices[1].id, "alsa_output.speakers");
  EXPECT_FALSE(audio.devices[1].is_default);
  EXPECT_EQ(audio.devices[2],
            (tt::AudioDeviceCapability{"default", "Default", tt::AudioDeviceKind::Input, true}));
}

TEST_F(AudioCapabilitiesTest, ListedDefaultsAreKeptAndDuplicatesDropped) {
  obs->devices["pulse_output_capture"] = {{"Built-in", "DEFAULT", false},
                                          {"Again", "DEFAULT", true}};
  obs->devices["pulse_input_capture"] = {{"The default microphone", "mic0", false},
                                         {"Other", "DEFAULT", false}};
  auto audio = audio_device_capabilities(backend).value();
  ASSERT_EQ(audio.devices.size(), 3u);
  EXPECT_EQ(audio.devices[0],
            (tt::AudioDeviceCapability{"DEFAULT", "Built-in", tt::AudioDeviceKind::Desktop, true}));
  EXPECT_EQ(audio.devices[1].id, "mic0");
  EXPECT_TRUE(audio.devices[1].is_default);
  EXPECT_EQ(audio.devices[2].kind, tt::AudioDeviceKind::Input);
  EXPECT_EQ(audio.devices[2].id, "DEFAULT");
}

TEST_F(AudioCapabilitiesTest, ApplicationAudioIsUnsupportedWithTheFixedReason) {
  auto audio = audio_device_capabilities(backend).value();
  EXPECT_EQ(audio.application_output, (tt::CapabilitySupport{tt::capability_support::Unsupported{
                                          "requires Windows 10 build 19041 or later"}}));
  EXPECT_EQ(audio.sample_rates_hz, (std::vector<std::uint32_t>{44100, 48000}));
  EXPECT_EQ(audio.channel_layouts.size(), 4u);
}

TEST_F(AudioCapabilitiesTest, OutputsOfferOnlyRegisteredTypes) {
  auto outputs = output_capabilities(backend);
  EXPECT_EQ(outputs.recording_formats,
            (std::vector{tt::RecordingFormat::Matroska, tt::RecordingFormat::Mp4,
                         tt::RecordingFormat::FragmentedMp4, tt::RecordingFormat::Mov,
                         tt::RecordingFormat::Flv}));
  ASSERT_EQ(outputs.destinations.size(), 3u);
  EXPECT_EQ(outputs.destinations[0],
            (tt::OutputDestinationCapability{tt::DestinationKind::File, true, std::nullopt}));
  EXPECT_TRUE(outputs.destinations[1].supported);
  EXPECT_EQ(outputs.destinations[2],
            (tt::OutputDestinationCapability{tt::DestinationKind::Whip, false,
                                             "obs-webrtc WHIP output is not registered"}));

  obs->output_types = {"mp4_output", "whip_output", "rtmp_output"};
  obs->service_types = {};
  outputs = output_capabilities(backend);
  EXPECT_EQ(outputs.recording_formats.size(), 6u);
  EXPECT_EQ(outputs.recording_formats[3], tt::RecordingFormat::HybridMp4);
  EXPECT_FALSE(outputs.destinations[0].supported);
  EXPECT_FALSE(outputs.destinations[1].supported);
  EXPECT_TRUE(outputs.destinations[2].supported);
  EXPECT_EQ(outputs.destinations[2].reason, std::nullopt);
}

TEST_F(AudioCapabilitiesTest, AssemblyFailsOnAFailedEncoderListing) {
  obs->fail_video_encoders = true;
  auto caps = assemble_capabilities(probe_with({monitor(0, "A", 1280, 720, true)}), backend);
  ASSERT_FALSE(caps);
  ASSERT_TRUE(caps.error().find<tt::CapabilityError>());
  EXPECT_EQ(caps.error().find<tt::CapabilityError>()->kind(),
            tt::CapabilityErrorKind::VideoEncoders);
}

}  // namespace
}  // namespace recorder
