/*
 * Pins the exact JSON text written for the resolved settings, the output and rate-control
 * variants, audio sources and settings diagnostics, plus the debug text of some values. Each test
 * compares whole strings, so field order, tag placement and null handling all count.
 */
#include "tolvar_transport/resolved_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "tolvar_transport/diagnostics.h"

namespace tolvar_transport {
namespace {

// Writes value into a fresh string and returns whatever was written. If the writer reports an
// error, EXPECT_TRUE marks the test failed but the function still returns.
template <class T>
std::string write(const T& value) {
  std::string out;
  EXPECT_TRUE(json::append_json(out, value).has_value());
  return out;
}

TEST(ResolvedOutputSettingsJson, EachVariantIsOneFlatObjectWithKindFirst) {
  // The File alternative's format is written by name, "mp4", after its descriptor.
  EXPECT_EQ(write(ResolvedOutputSettings{
                resolved_output_settings::File{"file:/tmp/a.mp4", RecordingFormat::Mp4}}),
            R"({"kind":"file","descriptor":"file:/tmp/a.mp4","format":"mp4"})");
  // A custom raw-string delimiter is used because the expected text contains the characters )"
  // which would end a plain R"( literal.
  EXPECT_EQ(
      write(ResolvedOutputSettings{resolved_output_settings::Stream{"rtmp://h/app (key=***)"}}),
      R"j({"kind":"stream","descriptor":"rtmp://h/app (key=***)"})j");
  EXPECT_EQ(write(ResolvedOutputSettings{resolved_output_settings::Whip{"whip:https://h/w"}}),
            R"({"kind":"whip","descriptor":"whip:https://h/w"})");
}

TEST(ResolvedAudioSourceJson, DeviceSourceHasNullWindowApplicationSourceNullDevice) {
  // Positional aggregate initialization follows member order: id, kind, device_id, window,
  // volume_percent, muted.
  ResolvedAudioSettings audio{
      {ResolvedAudioSource{"mic", AudioInputKind::InputDevice, "alsa_input.x", std::nullopt, 100,
                           false},
       ResolvedAudioSource{"app", AudioInputKind::ApplicationOutput, std::nullopt,
                           WindowTarget{"Player", "mpv", "mpv"}, 50, true}},
      44100,
      ChannelLayout::Surround71};
  EXPECT_EQ(
      write(audio),
      R"({"sources":[{"id":"mic","kind":"input_device","device_id":"alsa_input.x","window":null,)"
      R"("volume_percent":100,"muted":false},{"id":"app","kind":"application_output","device_id":null,)"
      R"("window":{"title":"Player","class":"mpv","exe":"mpv"},"volume_percent":50,"muted":true}],)"
      R"("sample_rate_hz":44100,"channel_layout":"surround71"})");
  // An empty source list is still written, as [].
  EXPECT_EQ(write(ResolvedAudioSettings{{}, 48000, ChannelLayout::Mono}),
            R"({"sources":[],"sample_rate_hz":48000,"channel_layout":"mono"})");
}

TEST(ResolvedRateControlJson, ModeFirstThenItsNumber) {
  EXPECT_EQ(write(ResolvedRateControl{resolved_rate_control::Quality{23}}),
            R"({"mode":"quality","level":23})");
  // Debug text uses the alternative's struct name and field names, not the "mode" wire tag.
  EXPECT_EQ(json::debug_text(ResolvedRateControl{resolved_rate_control::Cbr{6000}}),
            "Cbr { bitrate_kbps: 6000 }");
}

TEST(SettingsDiagnosticJson, WritesCodesAndSeveritiesByName) {
  SettingsDiagnostic diagnostic{"audio.sources[2].input.device", DiagnosticSeverity::Error,
                                DiagnosticCode::AudioDeviceUnavailable,
                                "requested audio device is not available"};
  EXPECT_EQ(
      write(diagnostic),
      R"({"path":"audio.sources[2].input.device","severity":"error",)"
      R"("code":"audio_device_unavailable","message":"requested audio device is not available"})");
  EXPECT_EQ(write(DiagnosticCode::InvalidNumericValue), R"("invalid_numeric_value")");
  EXPECT_EQ(write(DiagnosticCode::RateControlUnsupported), R"("rate_control_unsupported")");
  // The enumerator's numeric value is pinned too, so reordering or inserting codes before it makes
  // this test fail.
  EXPECT_EQ(static_cast<int>(DiagnosticCode::InvalidNumericValue), 28);
  EXPECT_EQ(write(DiagnosticSeverity::Warning), R"("warning")");
  // Debug text names enumerators as in C++ (Error, AudioDeviceUnavailable) and quotes strings,
  // unlike the snake-case wire names above.
  EXPECT_EQ(
      json::debug_text(diagnostic),
      R"(SettingsDiagnostic { path: "audio.sources[2].input.device", severity: Error, )"
      R"(code: AudioDeviceUnavailable, message: "requested audio device is not available" })");
}

TEST(ResolvedRecorderSettingsJson, AppliesIsWrittenLastAsABareString) {
  // The Whip descriptor already contains "***", and the expected output shows it written exactly
  // as held.
  ResolvedRecorderSettings resolved{
      ResolvedTargetSettings{TargetKind::Game, "game", "any fullscreen game"},
      ResolvedVideoSettings{1920, 1080, 1280, 720, 60000, 1001, 1, "GPU 1"},
      ResolvedAudioSettings{{}, 48000, ChannelLayout::Stereo},
      resolved_output_settings::Whip{"whip:https://h/w (token=***)"},
      ResolvedEncoderSettings{
          ResolvedVideoEncoderSettings{"obs_x264", "x264", resolved_rate_control::Quality{20}, 2},
          ResolvedAudioEncoderSettings{"ffmpeg_opus", "FFmpeg Opus", 128}},
      SettingsApplication::NextRecording};
  // Nested records keep their own field order, and the internally tagged output and rate control
  // put their tags first inside their objects.
  EXPECT_EQ(
      write(resolved),
      R"({"target":{"kind":"game","source_name":"game","descriptor":"any fullscreen game"},)"
      R"("video":{"base_width":1920,"base_height":1080,"output_width":1280,"output_height":720,)"
      R"("fps_num":60000,"fps_den":1001,"adapter_index":1,"adapter_name":"GPU 1"},)"
      R"("audio":{"sources":[],"sample_rate_hz":48000,"channel_layout":"stereo"},)"
      R"j("output":{"kind":"whip","descriptor":"whip:https://h/w (token=***)"},)j"
      R"("encoders":{"video":{"id":"obs_x264","name":"x264","rate_control":{"mode":"quality","level":20},)"
      R"("keyframe_interval_seconds":2},"audio":{"id":"ffmpeg_opus","name":"FFmpeg Opus","bitrate_kbps":128}},)"
      R"("applies":"next_recording"})");
}

}  // namespace
}  // namespace tolvar_transport
