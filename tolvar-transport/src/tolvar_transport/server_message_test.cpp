/*
 * Checks that ServerMessage::serialize writes each envelope and response body as exact compact
 * JSON, and that json::debug_text renders response bodies as readable texts. `line` and `json_of`
 * write values through the same codec the production code uses. `response` wraps a body in a
 * Response envelope. The byte-for-byte cases compare outer structure literally and splice in
 * nested values (snapshots, settings, scenes) written by `json_of`, so these tests do not fix
 * those nested layouts. Further tests check appending, escaping, failed writes and the masking of
 * a stream key in debug texts.
 */
#include "tolvar_transport/server_message.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolvar_transport {
namespace {

// Returns whatever was appended. If writing fails, the failure is recorded and the ternary reads
// error() only in that case, so the codec's own message appears in the test output.
std::string line(const ServerMessage& message) {
  std::string out;
  auto written = message.serialize(out);
  EXPECT_TRUE(written) << (written ? "" : written.error().message);
  return out;
}

// Writes one value on its own, to build the nested parts of the expected texts.
template <class T>
std::string json_of(const T& value) {
  std::string out;
  EXPECT_TRUE(json::append_json(out, value));
  return out;
}

// Takes an explicit id, for Error bodies that test id edge cases (0 and the largest uint64). Every
// other body goes through the template below with the fixed id 9.
ServerMessage response(std::uint64_t id, ResponseBody::Error body) {
  return ServerMessage{ServerMessage::Response{id, ResponseBody{std::move(body)}}};
}

template <class B>
ServerMessage response(B body) {
  return ServerMessage{ServerMessage::Response{9, ResponseBody{std::move(body)}}};
}

// One Error-severity diagnostic. It is used for the invalid Validation case, where it appears
// inside the diagnostics array.
SettingsDiagnostic diagnostic() {
  return SettingsDiagnostic{"output.path", DiagnosticSeverity::Error,
                            DiagnosticCode::OutputPathRequired,
                            "file recording path must not be empty"};
}

// A scene with a single 1280x720 source, reused both as the PreparedScene status and as a bare
// SceneStatus body.
SceneStatus scene() {
  SourceStatus source;
  source.kind = "xshm_input";
  source.name = "target";
  source.width = 1280;
  source.height = 720;
  return SceneStatus{1700000000000, {source}};
}

TEST(ServerMessageSerialize, EnvelopesAndBodiesAreWrittenByteForByte) {
  const std::string snapshot = json_of(RecorderSnapshot{});
  const std::string settings = json_of(RecorderSettings{});
  const std::string resolved = json_of(ResolvedRecorderSettings{});
  const std::string scene_json = json_of(scene());
  const std::string capabilities = json_of(RecorderCapabilities{});
  const std::string diag = json_of(diagnostic());
  struct Case {
    ServerMessage message;
    std::string text;
  };
  // Bodies without fields (ack, pong) become bare strings. Bodies with fields become
  // {"name":{fields}} inside "body". The id 18446744073709551615 is 2^64-1, written as an unquoted
  // integer. An absent `resolved` is written as null, not left out.
  const Case cases[] = {
      {ServerMessage::hello(), R"({"hello":{"protocol_version":1,"server_version":"0.2.1"}})"},
      {response(ResponseBody::Ack{}), R"({"response":{"id":9,"body":"ack"}})"},
      {response(ResponseBody::Pong{}), R"({"response":{"id":9,"body":"pong"}})"},
      {response(std::numeric_limits<std::uint64_t>::max(),
                ResponseBody::Error{"error code: InvalidState: recording is active",
                                    ErrorCode::InvalidState}),
       R"({"response":{"id":18446744073709551615,"body":{"error":{"message":"error code: InvalidState: recording is active","code":"invalid_state"}}}})"},
      {response(ResponseBody::Version{"29.0.2"}),
       R"({"response":{"id":9,"body":{"version":{"version":"29.0.2"}}}})"},
      {response(ResponseBody::ScenePrepared{PreparedScene{scene(), 1920, 1080}}),
       R"({"response":{"id":9,"body":{"scene_prepared":{"prepared":{"status":)" + scene_json +
           R"(,"output_width":1920,"output_height":1080}}}}})"},
      {response(ResponseBody::SceneStatus{scene()}),
       R"({"response":{"id":9,"body":{"scene_status":{"status":)" + scene_json + "}}}}"},
      {response(ResponseBody::Capabilities{RecorderCapabilities{}}),
       R"({"response":{"id":9,"body":{"capabilities":{"capabilities":)" + capabilities + "}}}}"},
      {response(ResponseBody::Settings{SettingsRevision{3}, RecorderSettings{}, std::nullopt}),
       R"({"response":{"id":9,"body":{"settings":{"revision":3,"settings":)" + settings +
           R"(,"resolved":null}}}})"},
      {response(ResponseBody::Settings{SettingsRevision{4}, RecorderSettings{},
                                       ResolvedRecorderSettings{}}),
       R"({"response":{"id":9,"body":{"settings":{"revision":4,"settings":)" + settings +
           R"(,"resolved":)" + resolved + "}}}}"},
      {response(ResponseBody::Validation{true, {}, ResolvedRecorderSettings{}}),
       R"({"response":{"id":9,"body":{"validation":{"valid":true,"diagnostics":[],"resolved":)" +
           resolved + "}}}}"},
      {response(ResponseBody::Validation{false, {diagnostic()}, std::nullopt}),
       R"({"response":{"id":9,"body":{"validation":{"valid":false,"diagnostics":[)" + diag +
           R"(],"resolved":null}}}})"},
      {response(ResponseBody::RecorderState{RecorderSnapshot{}}),
       R"({"response":{"id":9,"body":{"recorder_state":{"snapshot":)" + snapshot + "}}}}"},
      {response(ResponseBody::RecordingRejected{
           RecordingRejection{RecordingRejection::NotPrepared{}}, RecorderSnapshot{}}),
       R"({"response":{"id":9,"body":{"recording_rejected":{"rejection":"not_prepared","snapshot":)" +
           snapshot + "}}}}"},
      {response(ResponseBody::RecordingRejected{
           RecordingRejection{RecordingRejection::RecordingActive{RecordingIdentity{"r1"}}},
           RecorderSnapshot{}}),
       R"({"response":{"id":9,"body":{"recording_rejected":{"rejection":{"recording_active":{"active":"r1"}},"snapshot":)" +
           snapshot + "}}}}"},
      {response(ResponseBody::Frame{CapturedFrame{FrameFormat::Bgra, 1, 1, 4, 7, "AAAAAA=="}}),
       R"({"response":{"id":9,"body":{"frame":{"frame":{"format":"bgra","width":1,"height":1,"stride":4,"timestamp_ns":7,"data":"AAAAAA=="}}}}})"},
      {ServerMessage{ServerMessage::EventGap{18446744073709551615u}},
       R"({"event_gap":{"missed":18446744073709551615}})"},
      {ServerMessage{ServerMessage::Event{RecorderEpoch{"0123456789abcdef0123456789abcdef"},
                                          RecordingRevision{1},
                                          RecorderEvent{recorder_event::FrameDropped{3}}}},
       R"({"event":{"epoch":"0123456789abcdef0123456789abcdef","revision":1,"event":)" +
           json_of(RecorderEvent{recorder_event::FrameDropped{3}}) + "}}"},
  };
  // Compares the whole line, so any extra whitespace, reordered field or trailing line end fails
  // the case.
  for (const auto& c : cases) EXPECT_EQ(line(c.message), c.text);
}

// Covers all six RecordingRejection alternatives. The four without fields are written as their
// snake_case name alone. RecordingActive and InvalidSettings are written as an object keyed by
// that name, holding their fields.
TEST(ServerMessageSerialize, EveryRejectionForm) {
  struct Case {
    RecordingRejection rejection;
    std::string text;
  };
  const Case cases[] = {
      {{RecordingRejection::NotPrepared{}}, R"("not_prepared")"},
      {{RecordingRejection::RecordingActive{RecordingIdentity{"a"}}},
       R"({"recording_active":{"active":"a"}})"},
      {{RecordingRejection::UnknownRecording{}}, R"("unknown_recording")"},
      {{RecordingRejection::NotDraining{}}, R"("not_draining")"},
      {{RecordingRejection::InvalidSettings{{}}}, R"({"invalid_settings":{"diagnostics":[]}})"},
      {{RecordingRejection::ScreenCapturePermissionDenied{}},
       R"("screen_capture_permission_denied")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.rejection), c.text);
}

// The raw string in the expectation holds a backslash followed by n, not a newline. So the control
// characters are escaped, and the caller's own line end stays the only line break in the stream.
TEST(ServerMessageSerialize, NoLineBreakEvenForTextsHoldingOne) {
  auto text = line(response(0, ResponseBody::Error{"line one\nline two\r", ErrorCode::Internal}));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(
      text,
      R"({"response":{"id":0,"body":{"error":{"message":"line one\nline two\r","code":"internal"}}}})");
}

// rfind at position 0 is a prefix test: the old text is kept and the JSON follows it directly,
// with nothing in between.
TEST(ServerMessageSerialize, AppendsToTheCallersBuffer) {
  std::string out = "prefix";
  ASSERT_TRUE(ServerMessage::hello().serialize(out));
  EXPECT_EQ(out.rfind("prefix{\"hello\"", 0), 0u);
}

// The 0xff byte never occurs in UTF-8, so writing the path fails deep inside the nested settings.
// The whole message fails, and `out` still holds exactly "kept", with no partial JSON.
TEST(ServerMessageSerialize, APathThatIsNotUtf8FailsTheWholeMessageAndWritesNothing) {
  RecorderSettings settings{};
  settings.output =
      output_settings::File{std::filesystem::path("/tmp/bad\xff.mkv"), RecordingFormat::Matroska};
  ServerMessage message =
      response(ResponseBody::Settings{SettingsRevision{1}, settings, std::nullopt});
  std::string out = "kept";
  auto written = message.serialize(out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "kept");
}

// The stream key shows up only as "key: ***", so logs and failure texts that use debug_text never
// contain it.
TEST(ResponseBodyDebug, AStreamKeyIsHiddenInDebugTexts) {
  RecorderSettings settings{};
  settings.output = output_settings::Stream{"rtmp://live.example/app", "sk_live_secret"};
  auto text = json::debug_text(
      ResponseBody{ResponseBody::Settings{SettingsRevision{1}, settings, std::nullopt}});
  EXPECT_EQ(text.find("sk_live_secret"), std::string::npos) << text;
  EXPECT_NE(text.find("key: ***"), std::string::npos) << text;
}

// Debug texts use the C++ names, not the JSON ones. A unit alternative is written as its bare name
// (Ack), a struct as `Name { field: value }`, and a wrapper as `SettingsRevision(3)`. An absent
// optional is written as None, and an enum as its case name (Conflict, Rgba).
TEST(ResponseBodyDebug, TextsShowVariantNamesFieldsAndWrappers) {
  EXPECT_EQ(json::debug_text(ResponseBody{ResponseBody::Ack{}}), "Ack");
  EXPECT_EQ(json::debug_text(ResponseBody{ResponseBody::Error{"boom", ErrorCode::Conflict}}),
            R"(Error { message: "boom", code: Conflict })");
  EXPECT_EQ(json::debug_text(
                RecordingRejection{RecordingRejection::RecordingActive{RecordingIdentity{"r"}}}),
            R"(RecordingActive { active: RecordingIdentity("r") })");
  EXPECT_EQ(json::debug_text(RecordingRejection{RecordingRejection::NotPrepared{}}), "NotPrepared");
  const std::string validation =
      json::debug_text(ResponseBody{ResponseBody::Validation{true, {}, std::nullopt}});
  EXPECT_EQ(validation, "Validation { valid: true, diagnostics: [], resolved: None }");
  // RecorderSettings{} has a long debug text of its own, so only the start and the end of this
  // text are checked.
  const std::string settings = json::debug_text(
      ResponseBody{ResponseBody::Settings{SettingsRevision{3}, RecorderSettings{}, std::nullopt}});
  EXPECT_EQ(
      settings.rfind(
          "Settings { revision: SettingsRevision(3), settings: RecorderSettings { target: ", 0),
      0u)
      << settings;
  EXPECT_NE(settings.find(", resolved: None }"), std::string::npos) << settings;
  EXPECT_EQ(
      json::debug_text(ResponseBody{
          ResponseBody::Frame{CapturedFrame{FrameFormat::Rgba, 1, 1, 4, 0, "AQIDBA=="}}}),
      R"(Frame { frame: CapturedFrame { format: Rgba, width: 1, height: 1, stride: 4, timestamp_ns: 0, data: "AQIDBA==" } })");
}

}  // namespace
}  // namespace tolvar_transport
