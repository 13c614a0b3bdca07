/*
 * Table-driven checks of how OutputSettings is read from JSON, written back and shown as debug
 * text. Each Accepted case pairs an input with the object that must be written for it, and each
 * Refused case gives the expected error kind and message. The tables cover the object form with
 * "kind" anywhere among the members, the array form with the tag first, unknown members and the
 * bearer token that is absent or null. Separate tests check the refusal of a non-UTF-8 path and
 * the masking of both secrets.
 */
#include "tolvar_transport/output_settings.h"

#include <gtest/gtest.h>

#include "tolvar_transport/read_case_test_util.h"

namespace tolvar_transport {
namespace {

using json::ErrorKind;
using testing_util::Accepted;
using testing_util::Refused;

// The format may arrive as an externally tagged object such as {"mp4":{}} and is written back as a
// plain string; the unknown member "x" does not reach the output.
const std::vector<Accepted> kAccepted = {
    {R"({"path":"/tmp/a.mp4","kind":"file","format":{"mp4":{}}})",
     R"({"kind":"file","path":"/tmp/a.mp4","format":"mp4"})"},
    {R"(["file","","hybrid_mp4"])", R"({"kind":"file","path":"","format":"hybrid_mp4"})"},
    {R"({"kind":"stream","url":"rtmps://h/app","key":"sk","x":1})",
     R"({"kind":"stream","url":"rtmps://h/app","key":"sk"})"},
    // Without a token the member is left out, not written as null.
    {R"({"kind":"whip","url":"https://h/w"})", R"({"kind":"whip","url":"https://h/w"})"},
    {R"({"kind":"whip","url":"https://h/w","bearer_token":null})",
     R"({"kind":"whip","url":"https://h/w"})"},
    {R"(["whip","https://h/w"])", R"({"kind":"whip","url":"https://h/w"})"},
    {R"(["whip","https://h/w",null])", R"({"kind":"whip","url":"https://h/w"})"},
    {R"(["whip","https://h/w","t0k"])",
     R"({"kind":"whip","url":"https://h/w","bearer_token":"t0k"})"},
};

// In the array form the length counts the fields after the tag: ["whip"] has 0 against the 2 of
// url and bearer_token, and ["stream","u"] has 1. The path and the token refuse an integer with
// different expected texts, "path string" and "a string".
const std::vector<Refused> kRefused = {
    {R"({"kind":"rtmp","url":"x"})", ErrorKind::UnknownVariant,
     "unknown variant `rtmp`, expected one of `file`, `stream`, `whip`"},
    {R"({"kind":"stream","url":"x"})", ErrorKind::MissingField, "missing field `key`"},
    {R"({"kind":"file","path":"a","format":"MP4"})", ErrorKind::UnknownVariant,
     "unknown variant `MP4`, expected one of `matroska`, `mp4`, `fragmented_mp4`, `hybrid_mp4`, "
     "`mov`, `flv`"},
    {R"(["whip"])", ErrorKind::InvalidLength,
     "invalid length 0, expected struct variant OutputSettings::Whip with 2 elements"},
    {R"(["stream","u"])", ErrorKind::InvalidLength,
     "invalid length 1, expected struct variant OutputSettings::Stream with 2 elements"},
    {R"(["whip","u","t",1])", ErrorKind::InvalidLength, ""},
    {R"({"kind":"file","path":1,"format":"mp4"})", ErrorKind::InvalidType,
     "invalid type: integer `1`, expected path string"},
    {R"({"kind":"whip","url":"u","bearer_token":1})", ErrorKind::InvalidType,
     "invalid type: integer `1`, expected a string"},
    {R"({"kind":"stream","url":"u","key":"k","key":"k"})", ErrorKind::DuplicateField,
     "duplicate field `key`"},
    {"null", ErrorKind::InvalidType,
     "invalid type: null, expected internally tagged enum OutputSettings"},
};

// Every input, in whichever form, must read successfully and write exactly the paired canonical
// object.
TEST(OutputSettingsRead, AcceptsEachFormAndWritesTheCanonicalObject) {
  for (const auto& c : kAccepted) testing_util::expect_accepted<OutputSettings>(c);
}

// Both the error kind and the full message text must match each case.
TEST(OutputSettingsRead, RefusesWithTheExpectedKindAndText) {
  for (const auto& c : kRefused) testing_util::expect_refused<OutputSettings>(c);
}

// The byte 0xFF matches none of is_valid_utf8's lead-byte patterns, so writing the File fails and
// the error carries append_json_path's message.
TEST(OutputSettingsWrite, RefusesAPathThatIsNotUtf8) {
  std::string out;
  auto r = json::append_json(out, OutputSettings{output_settings::File{std::string("/tmp/\xff.mkv"),
                                                                       RecordingFormat::Mov}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
}

// Secrets never reach a log or the console through a debug text.
TEST(OutputSettingsDebug, HidesTheStreamKeyAndBearerToken) {
  // The key is replaced by *** with no quotes; a present token shows as Some(***) and an absent
  // one as None, while the File's path, which is not secret, is shown in full.
  EXPECT_EQ(json::debug_text(OutputSettings{output_settings::Stream{"rtmp://h/app", "sk-live-1"}}),
            R"(Stream { url: "rtmp://h/app", key: *** })");
  EXPECT_EQ(json::debug_text(OutputSettings{output_settings::Whip{"https://h/w", "t0k"}}),
            R"(Whip { url: "https://h/w", bearer_token: Some(***) })");
  EXPECT_EQ(json::debug_text(OutputSettings{output_settings::Whip{"https://h/w", std::nullopt}}),
            R"(Whip { url: "https://h/w", bearer_token: None })");
  EXPECT_EQ(json::debug_text(OutputSettings{
                output_settings::File{"/tmp/a b.mkv", RecordingFormat::FragmentedMp4}}),
            R"(File { path: "/tmp/a b.mkv", format: FragmentedMp4 })");
}

}  // namespace
}  // namespace tolvar_transport
