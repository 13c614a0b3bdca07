// The recorder's observable state, carried by the `recorder_state` and `recording_rejected`
// response bodies. Built by the recording core's worker; only ever written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tolvar_transport/events.h"
#include "tolvar_transport/identity.h"
#include "tolvar_transport/json/codec.h"

namespace tolvar_transport {

// Capturing until a stop is requested, then draining until the output has finished.
enum class RecordingPhase { Capturing, Draining };

struct ActiveRecordingSnapshot {
  RecordingIdentity recording;
  RecordingPhase phase = RecordingPhase::Capturing;
  std::string output_path;
  std::uint64_t started_at_unix_ms = 0;
  std::optional<std::uint64_t> first_packet_at_unix_ms;  // none until the first packet
  std::optional<SegmentStats> latest_stats;              // none before the first statistics
  bool operator==(const ActiveRecordingSnapshot&) const = default;
};

namespace recorder_activity {
// No scene is prepared.
struct Idle {
  bool operator==(const Idle&) const = default;
};
// Settings are stored and a scene has been prepared; stays so after a recording completes,
// although the next recording needs a new prepare_scene.
struct Configured {
  bool operator==(const Configured&) const = default;
};
}  // namespace recorder_activity
// "idle", "configured", or {"recording":{...}} while a recording captures or drains.
using RecorderActivity =
    std::variant<recorder_activity::Idle, recorder_activity::Configured, ActiveRecordingSnapshot>;

namespace recording_completion {
struct Stopped {
  std::uint64_t duration_ms = 0;
  bool forced = false;
  bool operator==(const Stopped&) const = default;
};
// The recorder always fills `duration_ms`.
struct Failed {
  std::string message;
  std::optional<std::uint64_t> duration_ms;
  bool forced = false;
  bool operator==(const Failed&) const = default;
};
}  // namespace recording_completion
using RecordingCompletion =
    std::variant<recording_completion::Stopped, recording_completion::Failed>;

struct CompletedRecordingSnapshot {
  RecordingIdentity recording;
  std::string output_path;
  std::uint64_t started_at_unix_ms = 0;
  std::optional<std::uint64_t> first_packet_at_unix_ms;  // none if no packet arrived
  std::optional<SegmentStats> final_stats;               // none when they could not be read
  RecordingCompletion completion;
  bool operator==(const CompletedRecordingSnapshot&) const = default;
};

struct RecorderSnapshot {
  RecorderEpoch epoch;
  RecordingRevision revision;          // of the last published event; 0 before the first
  SettingsRevision settings_revision;  // 0 while no settings are stored, never absent
  RecorderActivity activity;
  std::optional<CompletedRecordingSnapshot> last_completed;  // most recent of this process
  bool operator==(const RecorderSnapshot&) const = default;
};

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<RecordingPhase> {
  static constexpr auto desc =
      external_enum<RecordingPhase>("RecordingPhase", {"capturing", "draining"});
};
template <>
struct Json<ActiveRecordingSnapshot> {
  using S = ActiveRecordingSnapshot;
  static constexpr auto desc = record(
      "ActiveRecordingSnapshot", field("recording", &S::recording), field("phase", &S::phase),
      field("output_path", &S::output_path), field("started_at_unix_ms", &S::started_at_unix_ms),
      field("first_packet_at_unix_ms", &S::first_packet_at_unix_ms),
      field("latest_stats", &S::latest_stats));
};
template <>
struct Json<RecorderActivity> {
  static constexpr auto desc =
      external_enum<RecorderActivity>("RecorderActivity", {"idle", "configured", "recording"});
};
template <>
struct Json<recording_completion::Stopped> {
  using S = recording_completion::Stopped;
  static constexpr auto desc =
      variant_fields(field("duration_ms", &S::duration_ms), field("forced", &S::forced));
};
template <>
struct Json<recording_completion::Failed> {
  using S = recording_completion::Failed;
  static constexpr auto desc =
      variant_fields(field("message", &S::message), field("duration_ms", &S::duration_ms),
                     field("forced", &S::forced));
};
template <>
struct Json<RecordingCompletion> {
  static constexpr auto desc =
      external_enum<RecordingCompletion>("RecordingCompletion", {"stopped", "failed"});
};
template <>
struct Json<CompletedRecordingSnapshot> {
  using S = CompletedRecordingSnapshot;
  static constexpr auto desc = record(
      "CompletedRecordingSnapshot", field("recording", &S::recording),
      field("output_path", &S::output_path), field("started_at_unix_ms", &S::started_at_unix_ms),
      field("first_packet_at_unix_ms", &S::first_packet_at_unix_ms),
      field("final_stats", &S::final_stats), field("completion", &S::completion));
};
template <>
struct Json<RecorderSnapshot> {
  using S = RecorderSnapshot;
  static constexpr auto desc =
      record("RecorderSnapshot", field("epoch", &S::epoch), field("revision", &S::revision),
             field("settings_revision", &S::settings_revision), field("activity", &S::activity),
             field("last_completed", &S::last_completed));
};

}  // namespace tolvar_transport::json
