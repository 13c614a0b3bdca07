/*
 * Checks the JSON readers for VideoSettings and EncoderSettings against tables of inputs that must
 * be accepted and inputs that must be refused, and checks the debug text of a few setting
 * variants. Accepted cases go to testing_util::expect_accepted as an input paired with its
 * canonical object text. Refused cases go to expect_refused with an input, an ErrorKind and a
 * message. Helper builders wrap one varied field inside an otherwise fixed document, so each
 * refused case isolates a single fault. The tables cover both the tagged-object form with a "mode"
 * key and the positional array form.
 */
#include "tolvar_transport/video_settings.h"

#include <gtest/gtest.h>

#include "tolvar_transport/read_case_test_util.h"

namespace tolvar_transport {
namespace {

using json::ErrorKind;
using testing_util::Accepted;
using testing_util::Refused;

// Canonical object text has every field in declaration order and each tagged setting as an object
// with "mode" first; the accepted table maps other spellings back to this.
constexpr std::string_view kVideo =
    R"({"base_resolution":{"mode":"source"},"output_resolution":{"mode":"fixed","width":1920,"height":1080},)"
    R"("fps":{"mode":"value","numerator":60,"denominator":1},"adapter":{"mode":"auto"}})";

// Builds a complete VideoSettings document whose other three fields are the simplest auto forms,
// so a refusal can only come from the given base_resolution text.
std::string video_with_base(std::string_view base) {
  return std::string(R"({"base_resolution":)") + std::string(base) +
         R"(,"output_resolution":{"mode":"auto"},"fps":{"mode":"auto"},"adapter":{"mode":"auto"}})";
}

// The array form lists values by position with the variant name first, e.g. ["fixed",1920,1080]
// for Fixed{1920,1080}. The third case shows that unknown keys (zzz, depth) and a stray width on
// source are dropped, and that key order within an object does not matter.
const std::vector<Accepted> kVideoAccepted = {
    {kVideo, kVideo},
    // Array forms all the way down, and keys no record has.
    {R"([["source"],["fixed",1920,1080],["value",60,1],["auto"]])", kVideo},
    {R"({"zzz":{"mode":1},"base_resolution":{"mode":"source","width":3},"adapter":{"mode":"auto"},)"
     R"("output_resolution":{"height":1080,"depth":8,"width":1920,"mode":"fixed"},)"
     R"("fps":{"denominator":1,"mode":"value","numerator":60}})",
     kVideo},
};

// Variant names match exactly, so Fixed and AUTO are refused, and at this level an integer mode is
// a type error. Array lengths count only the values after the tag: ["fixed",1920] gives length 1
// of 2, and ["index"] gives length 0 of 1. Widths are u32, so -1 and 4294967296 are out-of-range
// values, while 1920.0 and 1e3 are floats refused by type, with 1e3 reported as 1000.0.
std::vector<Refused> video_refused() {
  return {
      {video_with_base(R"({"mode":"Fixed","width":1,"height":2})"), ErrorKind::UnknownVariant,
       "unknown variant `Fixed`, expected one of `auto`, `source`, `fixed`"},
      {video_with_base(R"({"mode":"AUTO"})"), ErrorKind::UnknownVariant,
       "unknown variant `AUTO`, expected one of `auto`, `source`, `fixed`"},
      {video_with_base(R"({"mode":2,"width":1,"height":2})"), ErrorKind::InvalidType,
       "invalid type: integer `2`, expected variant identifier"},
      {video_with_base(R"({"width":1,"height":2})"), ErrorKind::MissingField,
       "missing field `mode`"},
      {video_with_base("[]"), ErrorKind::MissingField, "missing field `mode`"},
      {video_with_base(R"({"mode":"auto","mode":"auto"})"), ErrorKind::DuplicateField,
       "duplicate field `mode`"},
      {video_with_base(R"("auto")"), ErrorKind::InvalidType,
       R"(invalid type: string "auto", expected internally tagged enum ResolutionSetting)"},
      {video_with_base(R"(["auto",5])"), ErrorKind::InvalidLength, ""},
      {video_with_base(R"({"mode":"fixed","width":1})"), ErrorKind::MissingField,
       "missing field `height`"},
      {video_with_base(R"({"mode":"fixed","width":1,"width":1,"height":2})"),
       ErrorKind::DuplicateField, "duplicate field `width`"},
      {video_with_base(R"(["fixed",1920])"), ErrorKind::InvalidLength,
       "invalid length 1, expected struct variant ResolutionSetting::Fixed with 2 elements"},
      {video_with_base(R"(["fixed",1920,1080,1])"), ErrorKind::InvalidLength, ""},
      {video_with_base(R"({"mode":"fixed","width":-1,"height":2})"), ErrorKind::InvalidValue,
       "invalid value: integer `-1`, expected u32"},
      {video_with_base(R"({"mode":"fixed","width":4294967296,"height":2})"),
       ErrorKind::InvalidValue, "invalid value: integer `4294967296`, expected u32"},
      {video_with_base(R"({"mode":"fixed","width":1920.0,"height":2})"), ErrorKind::InvalidType,
       "invalid type: floating point `1920.0`, expected u32"},
      {video_with_base(R"({"mode":"fixed","width":1e3,"height":2})"), ErrorKind::InvalidType,
       "invalid type: floating point `1000.0`, expected u32"},
      {video_with_base(R"({"mode":"fixed","width":"1920","height":2})"), ErrorKind::InvalidType,
       R"(invalid type: string "1920", expected u32)"},
      {R"({"base_resolution":{"mode":"auto"},"output_resolution":{"mode":"auto"},)"
       R"("fps":{"mode":"value","numerator":60},"adapter":{"mode":"auto"}})",
       ErrorKind::MissingField, "missing field `denominator`"},
      {R"({"base_resolution":{"mode":"auto"},"output_resolution":{"mode":"auto"},)"
       R"("fps":{"mode":"auto"},"adapter":["index"]})",
       ErrorKind::InvalidLength,
       "invalid length 0, expected struct variant AdapterSetting::Index with 1 element"},
      {R"([["source"],["fixed",1920,1080],["value",60,1],["auto"],null])",
       ErrorKind::TrailingCharacters, ""},
      {R"([["source"],["fixed",1920,1080],["value",60,1]])", ErrorKind::InvalidLength,
       "invalid length 3, expected struct VideoSettings with 4 elements"},
      {R"({"base_resolution":{"mode":"auto"},"base_resolution":{"mode":"auto"}})",
       ErrorKind::DuplicateField, "duplicate field `base_resolution`"},
      {"null", ErrorKind::InvalidType, "invalid type: null, expected struct VideoSettings"},
  };
}

// Runs every accepted pair, then reads one document of boundary values and checks the decoded
// variants directly rather than through text.
TEST(VideoSettingsRead, AcceptsEachFormAndWritesTheCanonicalObject) {
  for (const auto& c : kVideoAccepted) testing_util::expect_accepted<VideoSettings>(c);
  // Boundary values that must be read: width 0 and height 4294967295 at the u32 limits, a zero fps
  // denominator that the reader lets through, and an array-form output_resolution mixed into an
  // object document.
  auto edges = json::from_text<VideoSettings>(
      R"({"base_resolution":{"mode":"fixed","width":0,"height":4294967295},)"
      R"("output_resolution":["auto"],"fps":{"mode":"value","numerator":30,"denominator":0},)"
      R"("adapter":{"mode":"index","index":7}})");
  // ASSERT stops the test here, so the dereferences below never touch an error result.
  ASSERT_TRUE(edges.has_value()) << edges.error().message();
  EXPECT_EQ(edges->base_resolution, ResolutionSetting(resolution_setting::Fixed{0, 4294967295u}));
  EXPECT_EQ(edges->fps, FpsSetting(fps_setting::Value{30, 0}));
  EXPECT_EQ(edges->adapter, AdapterSetting(adapter_setting::Index{7}));
}

TEST(VideoSettingsRead, RefusesWithTheExpectedKindAndText) {
  for (const auto& c : video_refused()) {
    testing_util::expect_refused<VideoSettings>(c);
  }
}

// Canonical EncoderSettings text, with an id selection holding an empty id and a cbr rate control
// whose bitrate is itself a tagged numeric setting.
constexpr std::string_view kEncoders =
    R"({"video":{"selection":{"mode":"id","id":""},"rate_control":{"mode":"cbr","bitrate_kbps":{"mode":"value","value":6000}},)"
    R"("keyframe_interval_seconds":{"mode":"value","value":2}},"audio":{"selection":{"mode":"auto"},"bitrate_kbps":{"mode":"auto"}}})";

// Pairs the given video encoder text with a fixed all-auto audio encoder, so a refusal can only
// come from the video part.
std::string encoders_with_video(std::string_view video) {
  return std::string(R"({"video":)") + std::string(video) +
         R"(,"audio":{"selection":{"mode":"auto"},"bitrate_kbps":{"mode":"auto"}}})";
}

// Nests the given rate_control text into a video encoder whose other settings are auto, then into
// a full document through encoders_with_video.
std::string video_encoder_with_rate(std::string_view rate) {
  return encoders_with_video(std::string(R"({"selection":{"mode":"auto"},"rate_control":)") +
                             std::string(rate) +
                             R"(,"keyframe_interval_seconds":{"mode":"auto"}})");
}

// Index tags map in declaration order: mode 1 reads as value, and level [0] reads as auto and is
// written back as {"mode":"auto"}. The audio array holds selection then bitrate_kbps, and the
// extra x key in its variant object is ignored.
const std::vector<Accepted> kEncodersAccepted = {
    {kEncoders, kEncoders},
    // Inside a rate-control variant the numeric setting is held, so its tag may be an index.
    {R"({"video":{"selection":["id",""],"rate_control":{"mode":"cbr","bitrate_kbps":{"mode":1,"value":6000}},)"
     R"("keyframe_interval_seconds":["value",2]},"audio":[{"mode":"auto","x":1},{"mode":"auto"}]})",
     kEncoders},
    {video_encoder_with_rate(R"({"mode":"quality","level":[0]})"),
     encoders_with_video(
         R"({"selection":{"mode":"auto"},"rate_control":{"mode":"quality","level":{"mode":"auto"}},)"
         R"("keyframe_interval_seconds":{"mode":"auto"}})")},
};

// Unlike VideoSettings, the encoder structs refuse unknown keys and name the allowed fields in the
// message. Index tags work only inside a rate-control variant: 2 is outside 0 <= i < 2 and -1 is
// refused by type, while keyframe_interval_seconds sits outside such a variant, so mode 1 there is
// refused. When audio holds an unknown key and video is absent, the unknown key is reported, so
// errors inside a present field come before missing-field checks; with {} the first missing field,
// video, is named.
std::vector<Refused> encoders_refused() {
  return {
      {encoders_with_video(R"({"selection":{"mode":"auto"},"preset":"fast"})"),
       ErrorKind::UnknownField,
       "unknown field `preset`, expected one of `selection`, `rate_control`, "
       "`keyframe_interval_seconds`"},
      {R"({"video":null,"audio":{"selection":{"mode":"auto"},"rate_control":{"mode":"auto"}}})",
       ErrorKind::InvalidType, "invalid type: null, expected struct VideoEncoderSettings"},
      {R"({"audio":{"selection":{"mode":"auto"},"rate_control":{"mode":"auto"}}})",
       ErrorKind::UnknownField,
       "unknown field `rate_control`, expected `selection` or `bitrate_kbps`"},
      {R"({"video":{"selection":{"mode":"auto"},"rate_control":{"mode":"auto"},)"
       R"("keyframe_interval_seconds":2}})",
       ErrorKind::InvalidType,
       "invalid type: integer `2`, expected internally tagged enum NumericSetting"},
      {R"({"video":{"selection":{"mode":"auto"},"rate_control":{"mode":"auto"},)"
       R"("keyframe_interval_seconds":{"mode":1,"value":2}}})",
       ErrorKind::InvalidType, "invalid type: integer `1`, expected variant identifier"},
      {video_encoder_with_rate(R"({"mode":"cbr","bitrate_kbps":{"mode":2,"value":1}})"),
       ErrorKind::InvalidValue, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {video_encoder_with_rate(R"({"mode":"cbr","bitrate_kbps":{"mode":-1,"value":1}})"),
       ErrorKind::InvalidType, "invalid type: integer `-1`, expected variant identifier"},
      {video_encoder_with_rate(R"({"mode":"cbr","bitrate_kbps":6000})"), ErrorKind::InvalidType,
       "invalid type: integer `6000`, expected internally tagged enum NumericSetting"},
      {video_encoder_with_rate(R"(["cbr"])"), ErrorKind::InvalidLength,
       "invalid length 0, expected struct variant RateControlSetting::Cbr with 1 element"},
      {video_encoder_with_rate(R"({"mode":"vbr"})"), ErrorKind::UnknownVariant,
       "unknown variant `vbr`, expected one of `auto`, `cbr`, `quality`"},
      {R"({"video":{"selection":{"mode":"auto"},"rate_control":{"mode":"auto"},)"
       R"("keyframe_interval_seconds":{"mode":"auto"}}})",
       ErrorKind::MissingField, "missing field `audio`"},
      {"{}", ErrorKind::MissingField, "missing field `video`"},
      {R"([{"selection":{"mode":"auto"},"rate_control":{"mode":"auto"},"keyframe_interval_seconds":{"mode":"auto"}}])",
       ErrorKind::InvalidLength,
       "invalid length 1, expected struct EncoderSettings with 2 elements"},
      {encoders_with_video(R"({"selection":{"mode":"id","id":7}})"), ErrorKind::InvalidType,
       "invalid type: integer `7`, expected a string"},
  };
}

TEST(EncoderSettingsRead, AcceptsEachFormAndWritesTheCanonicalObject) {
  for (const auto& c : kEncodersAccepted) testing_util::expect_accepted<EncoderSettings>(c);
}

TEST(EncoderSettingsRead, RefusesWithTheExpectedKindAndText) {
  for (const auto& c : encoders_refused()) {
    testing_util::expect_refused<EncoderSettings>(c);
  }
}

// Debug text names the variant and lists its fields as name: value in braces, nests held settings
// the same way, writes a fieldless variant such as Auto bare and quotes strings.
TEST(VideoSettingsDebug, ShowsVariantsWithTheirFields) {
  EXPECT_EQ(json::debug_text(ResolutionSetting{resolution_setting::Fixed{1920, 1080}}),
            "Fixed { width: 1920, height: 1080 }");
  EXPECT_EQ(
      json::debug_text(RateControlSetting{rate_control_setting::Cbr{numeric_setting::Value{6000}}}),
      "Cbr { bitrate_kbps: Value { value: 6000 } }");
  EXPECT_EQ(json::debug_text(
                AudioEncoderSettings{encoder_selection::Id{"ffmpeg_aac"}, numeric_setting::Auto{}}),
            R"(AudioEncoderSettings { selection: Id { id: "ffmpeg_aac" }, bitrate_kbps: Auto })");
}

}  // namespace
}  // namespace tolvar_transport
