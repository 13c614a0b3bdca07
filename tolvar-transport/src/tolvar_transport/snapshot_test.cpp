/*
 * Pins the exact JSON and debug text produced by the snapshot descriptions, so any change to a
 * field name, field order, variant name or null handling shows up here as a text difference. Each
 * test builds values by aggregate initialisation in declaration order, turns them into text with
 * the write helper or json::debug_text, and compares the whole string. The JSON cases cover the
 * idle state before any settings, an active recording beside a completed one, the draining form
 * and both completion outcomes. The debug case covers how wrapper types and the active-recording
 * alternative are shown.
 */
#include "tolvar_transport/snapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvar_transport {
namespace {

// Serialises into a fresh string. If append_json reports an error, it records a non-fatal failure,
// so the caller still compares whatever text was produced.
template <class T>
std::string write(const T& value) {
  std::string out;
  EXPECT_TRUE(json::append_json(out, value).has_value());
  return out;
}

// A 32-character hex epoch, written back unchanged as a plain JSON string.
const RecorderEpoch kEpoch{"0123456789abcdef0123456789abcdef"};

TEST(RecorderSnapshotJson, BeforeAnySettingsHasRevisionZeroIdleAndNoCompletedRecording) {
  RecorderSnapshot snapshot{kEpoch, RecordingRevision{0}, SettingsRevision{0},
                            recorder_activity::Idle{}, std::nullopt};
  // Unit alternatives are written as their bare name and an empty optional as null. So the idle
  // state is one string, and having no completed recording is an explicit null rather than a
  // missing key.
  EXPECT_EQ(write(snapshot),
            R"({"epoch":"0123456789abcdef0123456789abcdef","revision":0,"settings_revision":0,)"
            R"("activity":"idle","last_completed":null})");
}

TEST(RecorderSnapshotJson, WhileRecordingNestsTheActiveRecordingUnderItsVariantName) {
  ActiveRecordingSnapshot active{RecordingIdentity{"rec-2"},
                                 RecordingPhase::Capturing,
                                 "file:/tmp/b.mkv",
                                 1765540000123,
                                 std::nullopt,
                                 std::nullopt};
  CompletedRecordingSnapshot completed{RecordingIdentity{"rec-1"},
                                       "file:/tmp/a.mkv",
                                       1765539000000,
                                       1765539000250,
                                       SegmentStats{300, 1, 301, 0, 302, 2},
                                       recording_completion::Stopped{5000, false}};
  // Activity holds the capturing recording rec-2 while last_completed holds the earlier rec-1. The
  // expected text nests the active record one level under the "recording" key and the completion
  // under "stopped".
  RecorderSnapshot snapshot{kEpoch, RecordingRevision{7}, SettingsRevision{3}, active, completed};
  EXPECT_EQ(
      write(snapshot),
      R"({"epoch":"0123456789abcdef0123456789abcdef","revision":7,"settings_revision":3,)"
      R"("activity":{"recording":{"recording":"rec-2","phase":"capturing","output_path":"file:/tmp/b.mkv",)"
      R"("started_at_unix_ms":1765540000123,"first_packet_at_unix_ms":null,"latest_stats":null}},)"
      R"("last_completed":{"recording":"rec-1","output_path":"file:/tmp/a.mkv","started_at_unix_ms":1765539000000,)"
      R"("first_packet_at_unix_ms":1765539000250,"final_stats":{"output_total_frames":300,"output_dropped_frames":1,)"
      R"("video_total_frames":301,"video_skipped_frames":0,"render_total_frames":302,"render_lagged_frames":2},)"
      R"("completion":{"stopped":{"duration_ms":5000,"forced":false}}}})");
}

TEST(RecorderSnapshotJson, ActivityAndCompletionForms) {
  EXPECT_EQ(write(RecorderActivity{recorder_activity::Configured{}}), R"("configured")");
  ActiveRecordingSnapshot draining{RecordingIdentity{"r"}, RecordingPhase::Draining, "x", 1, 2,
                                   SegmentStats{}};
  EXPECT_EQ(write(RecorderActivity{draining}),
            R"({"recording":{"recording":"r","phase":"draining","output_path":"x",)"
            R"("started_at_unix_ms":1,"first_packet_at_unix_ms":2,"latest_stats":)"
            R"({"output_total_frames":0,"output_dropped_frames":0,"video_total_frames":0,)"
            R"("video_skipped_frames":0,"render_total_frames":0,"render_lagged_frames":0}}})");
  // Failed keeps both forced and its optional duration. The next case shows that an empty duration
  // is written as null, not omitted.
  EXPECT_EQ(write(RecordingCompletion{recording_completion::Failed{"output failed", 12, true}}),
            R"({"failed":{"message":"output failed","duration_ms":12,"forced":true}})");
  EXPECT_EQ(write(RecordingCompletion{recording_completion::Failed{"x", std::nullopt, false}}),
            R"({"failed":{"message":"x","duration_ms":null,"forced":false}})");
}

TEST(RecorderSnapshotDebug, ShowsWrapperNamesAndTheActiveRecordingAsAVariant) {
  ActiveRecordingSnapshot active{
      RecordingIdentity{"r"}, RecordingPhase::Capturing, "x", 1, std::nullopt, std::nullopt};
  RecorderSnapshot snapshot{RecorderEpoch{"e"}, RecordingRevision{2}, SettingsRevision{0}, active,
                            std::nullopt};
  // Debug text wraps identity-like values in their type name and shows the active recording as the
  // Recording alternative around its named record. Empty optionals are shown as None.
  EXPECT_EQ(
      json::debug_text(snapshot),
      R"(RecorderSnapshot { epoch: RecorderEpoch("e"), revision: RecordingRevision(2), )"
      R"(settings_revision: SettingsRevision(0), activity: Recording(ActiveRecordingSnapshot )"
      R"({ recording: RecordingIdentity("r"), phase: Capturing, output_path: "x", )"
      R"(started_at_unix_ms: 1, first_packet_at_unix_ms: None, latest_stats: None }), )"
      R"(last_completed: None })");
  // A variant_fields alternative is shown as its own name and fields with no extra wrapper, unlike
  // the Recording alternative above, whose content is a separately named record.
  EXPECT_EQ(json::debug_text(RecordingCompletion{recording_completion::Stopped{5, true}}),
            "Stopped { duration_ms: 5, forced: true }");
}

}  // namespace
}  // namespace tolvar_transport
