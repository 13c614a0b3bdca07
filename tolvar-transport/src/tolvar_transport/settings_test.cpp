#include "tolvar_transport/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvar_transport {
namespace {

using json::ErrorKind;

// Every member in its canonical written form: a window target, every audio input kind,
// explicit and automatic choices, a file output.
constexpr std::string_view kFullWindowFile =
    R"({"target":{"kind":"window","source_name":"Game \"1\"","window":{"title":"Doc – é","class":"Notepad","exe":"notepad.exe"},"method":"wgc","priority":"exe","capture_cursor":true,"compatibility":false,"client_area":true,"force_sdr":false,"capture_audio":true},)"
    R"("video":{"base_resolution":{"mode":"source"},"output_resolution":{"mode":"fixed","width":1920,"height":1080},"fps":{"mode":"value","numerator":60,"denominator":1},"adapter":{"mode":"index","index":0}},)"
    R"("audio":{"sources":[{"id":"desk","input":{"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false},"volume_percent":100,"muted":false},)"
    R"({"id":"mic","input":{"kind":"input_device","device":{"mode":"id","id":"alsa_input.pci"},"use_device_timing":true},"volume_percent":80,"muted":true},)"
    R"({"id":"app","input":{"kind":"application_output","window":{"title":"Player","class":"mpv","exe":"mpv"},"priority":"title"},"volume_percent":4294967295,"muted":false}],)"
    R"("sample_rate":{"mode":"hz","hz":48000},"channel_layout":{"mode":"layout","layout":"surround51"}},)"
    R"("output":{"kind":"file","path":"/tmp/out\\dir/x.mkv","format":"fragmented_mp4"},)"
    R"("encoders":{"video":{"selection":{"mode":"id","id":"obs_x264"},"rate_control":{"mode":"cbr","bitrate_kbps":{"mode":"value","value":6000}},"keyframe_interval_seconds":{"mode":"auto"}},)"
    R"("audio":{"selection":{"mode":"auto"},"bitrate_kbps":{"mode":"value","value":160}}}})";

std::string write(const RecorderSettings& settings) {
  std::string out;
  auto r = json::append_json(out, settings);
  EXPECT_TRUE(r.has_value());
  return out;
}

TEST(RecorderSettingsJson, WriteReadWriteIsByteIdentical) {
  auto first = json::from_text<RecorderSettings>(kFullWindowFile);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string written = write(*first);
  EXPECT_EQ(written, kFullWindowFile);
  auto second = json::from_text<RecorderSettings>(written);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(write(*second), written);
}

}  // namespace
}  // namespace tolvar_transport
