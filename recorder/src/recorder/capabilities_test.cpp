/*
 * Checks capability assembly against hand-made probes and a fake OBS backend: resolution order and
 * dedup, adapter and frame-rate lists, target lists, audio defaults and duplicates, output types,
 * encoder failure, and the whole document as JSON against a golden string. FakeObs holds the state
 * a test sets, and FakeBackend reads it, so each test edits that state before it calls the
 * function under test.
 */
#include "recorder/capabilities.h"

#include <gtest/gtest.h>

#include "recorder/testing/fakes.h"
#include "tolvar_transport/json/codec.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using testing::monitor;

// Two adapters with the second preferred, and two windows; only the monitors vary between tests.
platform::PlatformProbe probe_with(std::vector<platform::MonitorInfo> monitors) {
  platform::PlatformProbe probe;
  probe.monitors = std::move(monitors);
  probe.adapters = {{0, "llvmpipe"}, {1, "card1"}};
  probe.preferred_adapter = {1, "card1"};
  probe.windows = {{"clock", "XClock", "xclock"}, {"term", "XTerm", "xterm"}};
  return probe;
}

// Resolution labels in offer order, so one expectation checks both content and order.
std::vector<std::string> labels(const tt::VideoCapabilities& video) {
  std::vector<std::string> out;
  for (const auto& r : video.resolutions) out.push_back(r.label);
  return out;
}

// HDMI-1 at 1280x720 is listed first but is not primary, so DP-1's 1920x1080 leads. Both native
// sizes then remove the 720p and 1080p presets, leaving 1440p and 4K UHD. The expected labels show
// the monitor helper naming each display "Display <id>".
TEST(VideoCapabilities, PrimaryNativeSizeComesFirstAndReplacesItsPreset) {
  auto video = video_capabilities(
      probe_with({monitor(0, "HDMI-1", 1280, 720, false), monitor(1, "DP-1", 1920, 1080, true)}));
  EXPECT_EQ(labels(video), (std::vector<std::string>{"Display DP-1 native", "Display HDMI-1 native",
                                                     "1440p", "4K UHD"}));
  EXPECT_EQ(video.resolutions[0].source, tt::ResolutionSource::MonitorNative);
  EXPECT_EQ(video.resolutions[2].source, tt::ResolutionSource::Preset);
}

// A's zero width removes it although it is primary; B and C share 2560x1440, so only B's label
// stays and the 1440p preset goes, while 720p, 1080p and 4K UHD remain.
TEST(VideoCapabilities, SameSizedMonitorsAndZeroSizesGiveOneEntry) {
  auto video = video_capabilities(
      probe_with({monitor(0, "A", 0, 1080, true), monitor(1, "B", 2560, 1440, false),
                  monitor(2, "C", 2560, 1440, false)}));
  EXPECT_EQ(labels(video),
            (std::vector<std::string>{"Display B native", "720p", "1080p", "4K UHD"}));
}

// Adapter indices 0 and 1 with preferred index 1 make only the second recommended; of the five
// rates, index 3 is 144 and index 4 is 240.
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

// The monitor's device id is the helper's second argument, passed through unchanged.
TEST(TargetCapabilities, GameWindowsRepeatTheWindows) {
  auto targets = target_capabilities(probe_with({monitor(0, "A", 1280, 720, true)}));
  ASSERT_EQ(targets.windows.size(), 2u);
  ASSERT_EQ(targets.game_windows.size(), 2u);
  EXPECT_EQ(targets.game_windows[1].class_name, "XTerm");
  EXPECT_EQ(targets.monitors[0].device_id, "A");
}

// Each test gets fresh fake state that the backend shares, so edits to obs are seen by the
// backend's queries.
class AudioCapabilitiesTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeObs> obs = std::make_shared<testing::FakeObs>();
  testing::FakeBackend backend{obs};
};

// The unnumbered entry has no value and is dropped, and "Speakers" is not named as a default, so a
// synthetic desktop default is put first. The failing input query degrades to the input default
// alone: three devices in all.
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

// "DEFAULT" matches without regard to case, so no desktop default is added, and the second desktop
// "DEFAULT" repeats an id and is dropped. "The default microphone" matches by name, making mic0 an
// input default; the input "DEFAULT" stays because its kind differs from the desktop one.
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

// Needs no fake setup: on Linux no application audio type exists, so the fixed reason appears
// without any query.
TEST_F(AudioCapabilitiesTest, ApplicationAudioIsUnsupportedWithTheFixedReason) {
  auto audio = audio_device_capabilities(backend).value();
  EXPECT_EQ(audio.application_output, (tt::CapabilitySupport{tt::capability_support::Unsupported{
                                          "requires Windows 10 build 19041 or later"}}));
  EXPECT_EQ(audio.sample_rates_hz, (std::vector<std::uint32_t>{44100, 48000}));
  EXPECT_EQ(audio.channel_layouts.size(), 4u);
}

// The first expectations show the default fake registering the file and stream types but neither
// WHIP nor hybrid MP4.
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

  // Replacing the output types adds HybridMp4 at index 3 and drops file; clearing the services
  // disables stream although rtmp_output is registered.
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

// Audio succeeds on the default fake, so the failure comes from the encoder listing, and the
// returned chain still carries the typed CapabilityError with kind VideoEncoders.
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

namespace recorder {
namespace {

// The capabilities document of a small machine, as a client reads it.
// Reviewed by hand against the capability rules; any change here is a protocol change.
TEST(CapabilitiesDocument, MatchesTheGoldenJson) {
  // One primary monitor at 1280x720, so the document drops the 720p preset.
  platform::PlatformProbe probe;
  probe.monitors = {testing::monitor(0, "Xvfb-0", 1280, 720, true)};
  probe.adapters = {{0, "llvmpipe"}};
  probe.preferred_adapter = {0, "llvmpipe"};
  probe.windows = {{"xclock", "XClock", "xclock"}};
  auto obs = std::make_shared<testing::FakeObs>();
  // This single desktop device is not a default, so a synthetic default precedes it; input has no
  // list and gets only its default entry.
  obs->devices["pulse_output_capture"] = {{"Null Output", "null", false}};
  testing::FakeBackend backend(obs);
  // The encoder entries in the golden text come from the fake backend's encoder lists, not from
  // this setup.
  auto caps = assemble_capabilities(std::move(probe), backend).value();
  std::string json;
  // Serialization must succeed before the text is compared.
  ASSERT_TRUE(tolvar_transport::json::append_json(json, caps));
  // Key order here is the serializer's output order; keys such as "class" for class_name show
  // where wire names differ from the C++ fields.
  const std::string golden =
      R"({"targets":{"monitors":[{"index":0,"device_id":"Xvfb-0","display_name":"Display Xvfb-0",)"
      R"("x":0,"y":0,"width":1280,"height":720,"is_primary":true,"adapter_index":0,"adapter_name":"llvmpipe",)"
      R"("output_index":0}],"windows":[{"title":"xclock","class":"XClock","exe":"xclock"}],)"
      R"("game_windows":[{"title":"xclock","class":"XClock","exe":"xclock"}]},"video":{"adapters":[{"index":0,)"
      R"("name":"llvmpipe","is_recommended":true}],"fps":[{"setting":{"mode":"value","numerator":30,)"
      R"("denominator":1},"label":"30 FPS"},{"setting":{"mode":"value","numerator":60,"denominator":1},)"
      R"("label":"60 FPS"},{"setting":{"mode":"value","numerator":120,"denominator":1},"label":"120 FPS"},)"
      R"({"setting":{"mode":"value","numerator":144,"denominator":1},"label":"144 FPS"},{"setting":{"mode":"value",)"
      R"("numerator":240,"denominator":1},"label":"240 FPS"}],"resolutions":[{"width":1280,)"
      R"("height":720,"label":"Display Xvfb-0 native","source":"monitor_native"},{"width":1920,)"
      R"("height":1080,"label":"1080p","source":"preset"},{"width":2560,"height":1440,"label":"1440p",)"
      R"("source":"preset"},{"width":3840,"height":2160,"label":"4K UHD","source":"preset"}]},)"
      R"("audio":{"devices":[{"id":"default","name":"Default","kind":"desktop","is_default":true},)"
      R"({"id":"null","name":"Null Output","kind":"desktop","is_default":false},{"id":"default",)"
      R"("name":"Default","kind":"input","is_default":true}],"application_output":{"state":"unsupported",)"
      R"("reason":"requires Windows 10 build 19041 or later"},"sample_rates_hz":[44100,48000],)"
      R"("channel_layouts":["mono","stereo","surround51","surround71"]},"encoders":{"video":[{"id":"ffmpeg_svt_av1",)"
      R"("name":"SVT-AV1","codec":"av1","tier":"software","preference_rank":13,"destinations":["file"],)"
      R"("rate_control_modes":["cbr","quality"],"settings":[{"id":"bitrate_kbps","label":"Bitrate",)"
      R"("description":"Target video bitrate in kilobits per second.","value_kind":"int",)"
      R"("default_value":{"kind":"int","value":8000},"allowed_values":[],"range":{"min":{"kind":"int",)"
      R"("value":250},"max":{"kind":"int","value":100000},"step":{"kind":"int","value":250}}},)"
      R"({"id":"quality_level","label":"Quality level","description":"Constant-quality level; lower values mean higher quality.",)"
      R"("value_kind":"int","default_value":{"kind":"int","value":32},"allowed_values":[],)"
      R"("range":{"min":{"kind":"int","value":1},"max":{"kind":"int","value":63},"step":{"kind":"int",)"
      R"("value":1}}},{"id":"keyframe_interval_seconds","label":"Keyframe interval","description":"Seconds between keyframes.",)"
      R"("value_kind":"int","default_value":{"kind":"int","value":2},"allowed_values":[],)"
      R"("range":{"min":{"kind":"int","value":1},"max":{"kind":"int","value":20},"step":{"kind":"int",)"
      R"("value":1}}}]}],"audio":[{"id":"ffmpeg_aac","name":"FFmpeg AAC","codec":"aac","tier":"software",)"
      R"("destinations":["file","stream"],"settings":[{"id":"bitrate_kbps","label":"Bitrate",)"
      R"("description":"Target audio bitrate in kilobits per second.","value_kind":"int",)"
      R"("default_value":{"kind":"int","value":160},"allowed_values":[],"range":{"min":{"kind":"int",)"
      R"("value":32},"max":{"kind":"int","value":512},"step":{"kind":"int","value":16}}}]},)"
      R"({"id":"ffmpeg_opus","name":"FFmpeg Opus","codec":"opus","tier":"software","destinations":["file",)"
      R"("whip"],"settings":[{"id":"bitrate_kbps","label":"Bitrate","description":"Target audio bitrate in kilobits per second.",)"
      R"("value_kind":"int","default_value":{"kind":"int","value":128},"allowed_values":[],)"
      R"("range":{"min":{"kind":"int","value":32},"max":{"kind":"int","value":512},"step":{"kind":"int",)"
      R"("value":16}}}]}]},"outputs":{"destinations":[{"kind":"file","supported":true,"reason":null},)"
      R"({"kind":"stream","supported":true,"reason":null},{"kind":"whip","supported":false,)"
      R"("reason":"obs-webrtc WHIP output is not registered"}],"recording_formats":["matroska",)"
      R"("mp4","fragmented_mp4","mov","flv"]}})";
  // Compared as exact text, so any reordering, renamed key or changed default fails the test.
  EXPECT_EQ(json, golden);
}

}  // namespace
}  // namespace recorder
