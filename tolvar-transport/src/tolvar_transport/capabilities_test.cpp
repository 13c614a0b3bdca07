/*
 * Checks the JSON writer and the debug text of the recorder capability types against exact
 * expected strings. One sample document built by sample_capabilities feeds both the golden JSON
 * test and the debug tests, so changing a sample value means changing the expected text in each.
 * The tests pin key order and key names, null for absent optionals, [] for empty lists, tagged
 * setting values including a non-finite float, and the variant names shown in debug output.
 */
#include "tolvar_transport/capabilities.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tolvar_transport {
namespace {

// A failed append_json is recorded without stopping the test, and the partial text is still
// returned, so the caller's EXPECT_EQ shows what was written before the failure.
template <class T>
std::string write(const T& value) {
  std::string out;
  EXPECT_TRUE(json::append_json(out, value).has_value());
  return out;
}

// Builds an Int-kind descriptor with an empty allowed-values list and a min/max range. An absent
// step stays nullopt and writes as "step":null, as the keyframe entry of the golden document
// shows.
SettingDescriptor int_setting(std::string id, std::string label,
                              std::optional<std::string> description, std::int64_t def,
                              std::int64_t min, std::int64_t max,
                              std::optional<std::int64_t> step) {
  // The step is wrapped in a SettingValue only when one is given.
  std::optional<SettingValue> step_value;
  if (step) step_value = SettingValue{*step};
  return SettingDescriptor{std::move(id),
                           std::move(label),
                           std::move(description),
                           SettingValueKind::Int,
                           SettingValue{def},
                           {},
                           SettingRange{SettingValue{min}, SettingValue{max}, step_value}};
}

// Fills every capability section with at least one entry. The monitor at x = -1280 checks that
// negative coordinates survive. The File destination has no reason while Whip has one, so both the
// null and the string form of "reason" are written.
RecorderCapabilities sample_capabilities() {
  // The game window copies this window's fields, so both arrays must write the identical object.
  WindowCapability window{"Terminal", "XTerm", "xterm"};
  return RecorderCapabilities{
      TargetCapabilities{
          {MonitorCapability{0, ":0.0", "Screen 0", -1280, 0, 1280, 720, true, 0, "llvmpipe", 0}},
          {window},
          {GameWindowCapability{window.title, window.class_name, window.exe}}},
      VideoCapabilities{
          {DisplayAdapterCapability{0, "llvmpipe", true}},
          {FpsCapability{fps_setting::Value{60, 1}, "60"}},
          {ResolutionCapability{1280, 720, "Screen 0 native", ResolutionSource::MonitorNative},
           ResolutionCapability{1920, 1080, "1080p", ResolutionSource::Preset}}},
      AudioCapabilities{
          {AudioDeviceCapability{"default", "Default", AudioDeviceKind::Desktop, true}},
          capability_support::Unsupported{"requires Windows 10 build 19041 or later"},
          {44100, 48000},
          {ChannelLayout::Mono, ChannelLayout::Stereo, ChannelLayout::Surround51,
           ChannelLayout::Surround71}},
      EncoderCapabilities{
          {VideoEncoderCapability{
              "obs_x264",
              "x264",
              VideoCodec::H264,
              EncoderTier::Software,
              1,
              {DestinationKind::File, DestinationKind::Stream},
              {RateControlMode::Cbr, RateControlMode::Quality},
              {int_setting("bitrate_kbps", "Bitrate",
                           "Target video bitrate in kilobits per second.", 6000, 500, 50000, 100),
               int_setting("keyframe_interval_seconds", "Keyframe interval", std::nullopt, 2, 1, 10,
                           std::nullopt)}}},
          {AudioEncoderCapability{"ffmpeg_opus",
                                  "FFmpeg Opus",
                                  AudioCodec::Opus,
                                  EncoderTier::Software,
                                  {DestinationKind::Whip},
                                  {}}}},
      OutputCapabilities{{OutputDestinationCapability{DestinationKind::File, true, std::nullopt},
                          OutputDestinationCapability{DestinationKind::Whip, false,
                                                      "obs-webrtc WHIP output is not registered"}},
                         {RecordingFormat::Matroska, RecordingFormat::HybridMp4}}};
}

// The expected text fixes the field order of every Json<> descriptor. It also fixes wire names
// that differ from member names, such as "class" for class_name and snake_case enum values like
// "monitor_native". Reordering a descriptor's fields or renaming a wire value breaks this
// comparison.
TEST(RecorderCapabilitiesJson, WritesTheGoldenDocument) {
  EXPECT_EQ(
      write(sample_capabilities()),
      R"({"targets":{"monitors":[{"index":0,"device_id":":0.0","display_name":"Screen 0","x":-1280,"y":0,)"
      R"("width":1280,"height":720,"is_primary":true,"adapter_index":0,"adapter_name":"llvmpipe","output_index":0}],)"
      R"("windows":[{"title":"Terminal","class":"XTerm","exe":"xterm"}],)"
      R"("game_windows":[{"title":"Terminal","class":"XTerm","exe":"xterm"}]},)"
      R"("video":{"adapters":[{"index":0,"name":"llvmpipe","is_recommended":true}],)"
      R"("fps":[{"setting":{"mode":"value","numerator":60,"denominator":1},"label":"60"}],)"
      R"("resolutions":[{"width":1280,"height":720,"label":"Screen 0 native","source":"monitor_native"},)"
      R"({"width":1920,"height":1080,"label":"1080p","source":"preset"}]},)"
      R"("audio":{"devices":[{"id":"default","name":"Default","kind":"desktop","is_default":true}],)"
      R"("application_output":{"state":"unsupported","reason":"requires Windows 10 build 19041 or later"},)"
      R"("sample_rates_hz":[44100,48000],"channel_layouts":["mono","stereo","surround51","surround71"]},)"
      R"("encoders":{"video":[{"id":"obs_x264","name":"x264","codec":"h264","tier":"software","preference_rank":1,)"
      R"("destinations":["file","stream"],"rate_control_modes":["cbr","quality"],"settings":[)"
      R"({"id":"bitrate_kbps","label":"Bitrate","description":"Target video bitrate in kilobits per second.",)"
      R"("value_kind":"int","default_value":{"kind":"int","value":6000},"allowed_values":[],)"
      R"("range":{"min":{"kind":"int","value":500},"max":{"kind":"int","value":50000},"step":{"kind":"int","value":100}}},)"
      R"({"id":"keyframe_interval_seconds","label":"Keyframe interval","description":null,"value_kind":"int",)"
      R"("default_value":{"kind":"int","value":2},"allowed_values":[],)"
      R"("range":{"min":{"kind":"int","value":1},"max":{"kind":"int","value":10},"step":null}}]}],)"
      R"("audio":[{"id":"ffmpeg_opus","name":"FFmpeg Opus","codec":"opus","tier":"software","destinations":["whip"],"settings":[]}]},)"
      R"("outputs":{"destinations":[{"kind":"file","supported":true,"reason":null},)"
      R"({"kind":"whip","supported":false,"reason":"obs-webrtc WHIP output is not registered"}],)"
      R"("recording_formats":["matroska","hybrid_mp4"]}})");
}

// Default-constructed vectors are written as [] and are neither dropped nor written as null.
TEST(RecorderCapabilitiesJson, EmptyListsAreEmptyArraysNotNull) {
  EXPECT_EQ(write(EncoderCapabilities{}), R"({"video":[],"audio":[]})");
}

// The Supported alternative carries no reason, so only the "state" key is written.
TEST(RecorderCapabilitiesJson, SupportedApplicationAudioIsTheStateAlone) {
  EXPECT_EQ(write(CapabilitySupport{capability_support::Supported{}}), R"({"state":"supported"})");
}

// Each alternative is written as {"kind", "value"} with the kind first.
TEST(SettingValueJson, WritesKindThenValueForEachKind) {
  EXPECT_EQ(write(SettingValue{true}), R"({"kind":"bool","value":true})");
  // The explicit std::int64_t picks the int alternative.
  EXPECT_EQ(write(SettingValue{std::int64_t{-8000}}), R"({"kind":"int","value":-8000})");
  EXPECT_EQ(write(SettingValue{0.25}), R"({"kind":"float","value":0.25})");
  // 1.0 keeps its ".0", so a float never reads back as an int.
  EXPECT_EQ(write(SettingValue{1.0}), R"({"kind":"float","value":1.0})");
  // Infinity has no JSON number form and is written as null.
  EXPECT_EQ(write(SettingValue{std::numeric_limits<double>::infinity()}),
            R"({"kind":"float","value":null})");
  EXPECT_EQ(write(SettingValue{std::string("fast")}), R"({"kind":"string","value":"fast"})");
}

// Debug text uses the form Name { field: value }. A present optional prints as Some(...), and each
// setting value prints as its kind wrapped around the value.
TEST(SettingValueDebug, ShowsTheKindAroundTheValue) {
  EXPECT_EQ(
      json::debug_text(SettingRange{SettingValue{std::int64_t{0}}, SettingValue{std::int64_t{100}},
                                    SettingValue{std::int64_t{5}}}),
      "SettingRange { min: Int(0), max: Int(100), step: Some(Int(5)) }");
  EXPECT_EQ(json::debug_text(SettingValue{2.0}), "Float(2.0)");
  // A quote inside a string value is backslash-escaped in the debug text.
  EXPECT_EQ(json::debug_text(SettingValue{std::string("a\"b")}), R"(String("a\"b"))");
}

// A variant prints only its active alternative, with no enclosing type name. A vector prints in
// brackets. Enum values print with their C++ names (MonitorNative), not their JSON names, while
// class_name still shows as "class".
TEST(RecorderCapabilitiesDebug, ShowsEntriesWithTheirTypeAndVariantNames) {
  EXPECT_EQ(json::debug_text(sample_capabilities().audio.application_output),
            R"(Unsupported { reason: "requires Windows 10 build 19041 or later" })");
  EXPECT_EQ(json::debug_text(sample_capabilities().targets.windows),
            R"([WindowCapability { title: "Terminal", class: "XTerm", exe: "xterm" }])");
  EXPECT_EQ(json::debug_text(ResolutionCapability{1, 2, "x", ResolutionSource::MonitorNative}),
            R"(ResolutionCapability { width: 1, height: 2, label: "x", source: MonitorNative })");
}

}  // namespace
}  // namespace tolvar_transport
