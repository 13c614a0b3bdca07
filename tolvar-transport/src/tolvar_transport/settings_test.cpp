/*
 * Tests reading and writing RecorderSettings and RecorderSettingsPatch through the json codec,
 * applying patches, the debug text, and reading settings nested inside client commands. The text
 * constants are both input and expected output, so a round trip passes only when the writer emits
 * exactly those bytes. document() joins the per-member constants into one complete settings text
 * and stored() reads it. The patch tests apply each patch to stored(), write the result and
 * compare it with document() edited by replace_member. Refusal cases go through expect_refused
 * with an error kind and a message.
 */
#include "tolvar_transport/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tolvar_transport/client_message.h"
#include "tolvar_transport/read_case_test_util.h"

namespace tolvar_transport {
namespace {

using json::ErrorKind;
using testing_util::Refused;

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

// EXPECT_TRUE records a failed write without stopping the test; whatever was appended is still
// returned, so the caller's comparison fails as well.
std::string write(const RecorderSettings& settings) {
  std::string out;
  auto r = json::append_json(out, settings);
  EXPECT_TRUE(r.has_value());
  return out;
}

// The text is compared directly with its own rewrite, so kFullWindowFile must already be in the
// writer's form: member order, escapes of quotes and backslashes, and the non-ASCII title
// characters.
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

// Small values for each member; replace_member swaps the first occurrence of one of them inside
// document() for a new value.
constexpr std::string_view kTarget =
    R"({"kind":"monitor","source_name":"s","monitor":{"mode":"auto"},"method":"auto","capture_cursor":true,"compatibility":false,"force_sdr":false})";
constexpr std::string_view kVideo =
    R"({"base_resolution":{"mode":"auto"},"output_resolution":{"mode":"auto"},"fps":{"mode":"auto"},"adapter":{"mode":"auto"}})";
constexpr std::string_view kAudio =
    R"({"sources":[{"id":"d","input":{"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false},"volume_percent":100,"muted":false}],"sample_rate":{"mode":"hz","hz":44100},"channel_layout":{"mode":"auto"}})";
constexpr std::string_view kOutput = R"({"kind":"file","path":"/tmp/a.mkv","format":"matroska"})";
constexpr std::string_view kEncoders =
    R"({"video":{"selection":{"mode":"auto"},"rate_control":{"mode":"auto"},"keyframe_interval_seconds":{"mode":"auto"}},"audio":{"selection":{"mode":"auto"},"bitrate_kbps":{"mode":"auto"}}})";

// Members are joined in declaration order, the order the writer uses, so written settings compare
// with this text byte for byte.
std::string document() {
  return std::string(R"({"target":)") + std::string(kTarget) + R"(,"video":)" +
         std::string(kVideo) + R"(,"audio":)" + std::string(kAudio) + R"(,"output":)" +
         std::string(kOutput) + R"(,"encoders":)" + std::string(kEncoders) + "}";
}

// A failed read is reported and a default RecorderSettings is returned, so each case that uses it
// still runs and fails on its comparison.
RecorderSettings stored() {
  auto settings = json::from_text<RecorderSettings>(document());
  EXPECT_TRUE(settings.has_value()) << settings.error().message();
  return settings.value_or(RecorderSettings{});
}

// Each of the 3 targets is paired with each of the 4 outputs, giving 12 documents that must be
// written back unchanged. The WHIP outputs with and without bearer_token show that an absent
// optional member is left out when writing, not written as null.
TEST(RecorderSettingsJson, EachTargetAndOutputVariantRoundTripsByteForByte) {
  const std::string_view targets[] = {
      kTarget,
      R"({"kind":"monitor","source_name":"m","monitor":{"mode":"target","target":{"index":2,"device_id":"HDMI-1"}},"method":"wgc","capture_cursor":false,"compatibility":true,"force_sdr":true})",
      R"({"kind":"game","source_name":"g","mode":"hotkey","window":null,"priority":"class","sli_compatibility":true,"capture_cursor":false,"allow_transparency":true,"premultiplied_alpha":true,"limit_framerate":false,"capture_overlays":true,"anti_cheat_hook":false,"hook_rate":"slow","rgb10a2_space":"srgb","capture_audio":true})"};
  const std::string_view outputs[] = {kOutput,
                                      R"({"kind":"stream","url":"rtmp://h/app","key":"k"})",
                                      R"({"kind":"whip","url":"https://h/w"})",
                                      R"({"kind":"whip","url":"https://h/w","bearer_token":"t"})"};
  for (auto target : targets) {
    for (auto output : outputs) {
      const std::string text = std::string(R"({"target":)") + std::string(target) + R"(,"video":)" +
                               std::string(kVideo) + R"(,"audio":)" + std::string(kAudio) +
                               R"(,"output":)" + std::string(output) + R"(,"encoders":)" +
                               std::string(kEncoders) + "}";
      // The trace shows which of the 12 combined documents failed.
      SCOPED_TRACE(text);
      auto first = json::from_text<RecorderSettings>(text);
      ASSERT_TRUE(first.has_value()) << first.error().message();
      EXPECT_EQ(write(*first), text);
    }
  }
}

TEST(RecorderSettingsJson, RefusesWithTheExpectedKindAndText) {
  const std::string t(kTarget), v(kVideo), a(kAudio), o(kOutput), e(kEncoders);
  // The cases show that a missing member is reported by the first absent name in declaration
  // order: video, not output. A key differing only in case does not match, so "Target" leaves
  // target missing. The array form needs exactly five elements: four is a length error and a sixth
  // is trailing characters.
  const std::vector<Refused> cases = {
      {R"("x")", ErrorKind::InvalidType,
       R"(invalid type: string "x", expected struct RecorderSettings)"},
      {R"({"target":)" + t + R"(,"audio":)" + a + R"(,"encoders":)" + e + "}",
       ErrorKind::MissingField, "missing field `video`"},
      {R"({"Target":)" + t + R"(,"video":)" + v + R"(,"audio":)" + a + R"(,"output":)" + o +
           R"(,"encoders":)" + e + "}",
       ErrorKind::MissingField, "missing field `target`"},
      {R"({"target":)" + t + R"(,"target":)" + t + "}", ErrorKind::DuplicateField,
       "duplicate field `target`"},
      {"[" + t + "," + v + "," + a + "," + o + "]", ErrorKind::InvalidLength,
       "invalid length 4, expected struct RecorderSettings with 5 elements"},
      {"[" + t + "," + v + "," + a + "," + o + "," + e + ",null]", ErrorKind::TrailingCharacters,
       ""},
      {R"({"target":null})", ErrorKind::InvalidType,
       "invalid type: null, expected internally tagged enum TargetSettings"},
      // A key no member has must still hold well-formed JSON.
      {R"({"zzz":[1,}],"target":)" + t + "}", ErrorKind::Syntax, ""},
  };
  for (const auto& c : cases) testing_util::expect_refused<RecorderSettings>(c);
}

// The unknown member goes in at index 1, just after the opening brace, and holds nested arrays and
// null. Reading must skip the whole value, and writing gives document() back without it.
TEST(RecorderSettingsJson, SkipsUnknownMembersAndDoesNotWriteThemBack) {
  std::string text = document();
  text.insert(1, R"("comment":{"a":[1,2,{"b":null}]},)");
  auto settings = json::from_text<RecorderSettings>(text);
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  EXPECT_EQ(write(*settings), document());
}

// A null member followed by the same key is still a duplicate, so presence is tracked, not value.
// A present member must be complete, since channel_layout is missing here. A six-element array is
// one over the five members and is reported as trailing characters.
TEST(RecorderSettingsPatchJson, RefusesWithTheExpectedKindAndText) {
  const std::string a(kAudio);
  const std::vector<Refused> cases = {
      {"null", ErrorKind::InvalidType, "invalid type: null, expected struct RecorderSettingsPatch"},
      {R"({"audio":null,"audio":)" + a + "}", ErrorKind::DuplicateField, "duplicate field `audio`"},
      {R"({"audio":{"sources":[],"sample_rate":{"mode":"auto"}}})", ErrorKind::MissingField,
       "missing field `channel_layout`"},
      {"[null,null,null,null,null,null]", ErrorKind::TrailingCharacters, ""},
      {R"({"video":{}})", ErrorKind::MissingField, "missing field `base_resolution`"},
  };
  for (const auto& c : cases) testing_util::expect_refused<RecorderSettingsPatch>(c);
}

// name is passed to SCOPED_TRACE to tell the cases apart.
struct PatchCase {
  const char* name;
  std::string patch;
  std::string expected;  // the patched document, written
};

std::string replace_member(std::string text, std::string_view old_value,
                           std::string_view new_value) {
  // Only the first occurrence is replaced; EXPECT_NE records a failure when old_value is absent.
  const auto at = text.find(old_value);
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, old_value.size(), new_value);
}

TEST(ApplySettingsPatch, ReplacesPresentMembersWholeAndKeepsTheOthers) {
  const std::string new_audio =
      R"({"sources":[],"sample_rate":{"mode":"auto"},"channel_layout":{"mode":"layout","layout":"mono"}})";
  const std::string stream = R"({"kind":"stream","url":"rtmp://h/app","key":"k"})";
  // An empty object, an empty array and an explicit null member all leave the document unchanged,
  // so null reads as an absent optional. In the array form a member's position picks it, so audio
  // is third and the shorter array is accepted. The misspelt "outputs" key is skipped rather than
  // matched to output.
  const PatchCase cases[] = {
      {"empty object", "{}", document()},
      {"empty array", "[]", document()},
      {"null member", R"({"audio":null})", document()},
      {"audio replaced with its rate and layout", R"({"audio":)" + new_audio + "}",
       replace_member(document(), kAudio, new_audio)},
      {"array form, audio third", "[null,null," + new_audio + "]",
       replace_member(document(), kAudio, new_audio)},
      {"file output becomes a stream", R"({"output":)" + stream + "}",
       replace_member(document(), kOutput, stream)},
      {"unknown keys skipped", R"({"outputs":)" + stream + "}", document()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto patch = json::from_text<RecorderSettingsPatch>(c.patch);
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    // stored() gives each case a fresh copy, so no case sees an earlier case's patch.
    EXPECT_EQ(write(apply_settings_patch(stored(), std::move(*patch))), c.expected);
  }
}

TEST(RecorderSettingsDebug, ShowsMembersInOrderAndHidesTheStreamKey) {
  RecorderSettings settings = stored();
  // A stream output is set in place of the file output so that the key's masking can be checked.
  settings.output = output_settings::Stream{"rtmp://h/app", "sk-live-secret"};
  const std::string text = json::debug_text(settings);
  // rfind at position 0 tests that the text starts with the type name, with the monitor target
  // shown as the Monitor variant.
  EXPECT_EQ(text.rfind("RecorderSettings { target: Monitor(MonitorSourceSettings { ", 0), 0u)
      << text;
  EXPECT_NE(text.find(R"(output: Stream { url: "rtmp://h/app", key: *** }, encoders: )"
                      R"(EncoderSettings { video: VideoEncoderSettings { selection: Auto, )"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(audio: AudioSettings { sources: [AudioSourceSetting { id: "d", )"
                      R"(input: DesktopOutput { device: Auto, use_device_timing: false }, )"
                      R"(volume_percent: 100, muted: false }], sample_rate: Hz { hz: 44100 }, )"
                      R"(channel_layout: Auto })"),
            std::string::npos)
      << text;
  // Beyond the *** shown in place of the key, the key's own text must appear nowhere in the debug
  // output.
  EXPECT_EQ(text.find("sk-live-secret"), std::string::npos) << text;
}

// Inside a command the settings are read straight from the line, while the members of a
// tagged variant are held first; the two differ in how an over-long array form is refused.
TEST(RecorderSettingsInCommands, ReadStraightFromTheLineWithHeldVariantMembers) {
  // Builds a request line with id 9 that wraps the settings text in the named command with
  // expected_revision 0.
  const auto line = [](std::string_view command, std::string_view settings) {
    return std::string(R"({"request":{"id":9,"command":{")") + std::string(command) +
           R"(":{"expected_revision":0,"settings":)" + std::string(settings) + "}}}}";
  };
  auto message = parse_client_message(line("set_recorder_settings", kFullWindowFile));
  ASSERT_TRUE(message.has_value()) << message.error().message();
  const auto& request = std::get<ClientMessage::Request>(message->value);
  const auto& set = std::get<Command::SetRecorderSettings>(request.command.value);
  // Settings read from inside the command must write back the same bytes as when read alone.
  EXPECT_EQ(write(set.settings), kFullWindowFile);

  std::string long_video = document();
  // Video in array form has its four members plus one extra element, five for four fields. Being
  // read straight from the line, the extra element shows up as trailing characters.
  long_video = replace_member(long_video, kVideo, R"([["auto"],["auto"],["auto"],["auto"],1])");
  auto trailing = parse_client_message(line("set_recorder_settings", long_video));
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().kind, ErrorKind::TrailingCharacters);

  // The monitor target in array form has eight elements against the seven members of kTarget.
  // Because the target is a tagged variant whose members are held first, the same kind of excess
  // is refused as a length error instead.
  std::string long_target = replace_member(
      document(), kTarget, R"(["monitor","s",{"mode":"auto"},"auto",true,false,false,true])");
  auto held = parse_client_message(line("set_recorder_settings", long_target));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind, ErrorKind::InvalidLength);
}

TEST(RecorderSettingsInCommands, PatchOfAValidateCommandReadsNestedIndexTags) {
  // The quality level's mode is given as the number 1 rather than a name; the expectation below
  // shows it reads as numeric_setting::Value with value 20.
  auto message = parse_client_message(
      R"({"request":{"id":1,"command":{"validate_recorder_settings":{"patch":{"encoders":)"
      R"({"video":{"selection":{"mode":"auto"},"rate_control":{"mode":"quality","level":{"mode":1,"value":20}},)"
      R"("keyframe_interval_seconds":{"mode":"auto"}},"audio":{"selection":{"mode":"auto"},"bitrate_kbps":{"mode":"auto"}}}}}}}})");
  ASSERT_TRUE(message.has_value()) << message.error().message();
  const auto& request = std::get<ClientMessage::Request>(message->value);
  const auto& validate = std::get<Command::ValidateRecorderSettings>(request.command.value);
  ASSERT_TRUE(validate.patch.encoders.has_value());
  EXPECT_EQ(validate.patch.encoders->video.rate_control,
            RateControlSetting(rate_control_setting::Quality{numeric_setting::Value{20}}));
  // Only encoders was sent, so the other patch members stay absent.
  EXPECT_FALSE(validate.patch.target.has_value());
}

}  // namespace
}  // namespace tolvar_transport
