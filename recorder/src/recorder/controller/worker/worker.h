// The worker loop on "tolvar-libobs": the single owner of all recording state.
//
// It waits, with no time limit, on up to six inputs: commands, the first-packet notice of
// the active recording, the outcome of a running stop, the statistics ticker, the end of a
// file recording's muxer process, and the deadline of a drain. Among
// ready inputs it picks one at random each pass, so none can starve another. Everything
// that changes recording state happens here, one thing at a time; other threads talk to it
// only through channels. Events leave it on the event broadcast, each numbered by the
// recording revision and stamped with the epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "recorder/controller/worker/lifecycle.h"
#include "recorder/recorder.h"
#include "support/channel.h"
#include "support/error_chain.h"
#include "tolvar_transport/client_message.h"
#include "tolvar_transport/event_envelope.h"
#include "tolvar_transport/server_message.h"
#include "tolvar_transport/snapshot.h"

namespace recorder {

// A command paired with the one-shot slot of its answer; the item of the command channel.
struct WorkerRequest {
  tolvar_transport::Command command;
  support::OneshotSender<tolvar_transport::ResponseBody> reply;
};

using EventSender = support::BroadcastSender<tolvar_transport::EventEnvelope>;

// The loop's state. Lives on the worker thread only, for the duration of the loop.
class RecorderWorker {
 public:
  RecorderWorker(Recorder& recorder, std::string epoch, EventSender events);

  // Answers one command other than `shutdown`; never fails (failures become `error` or
  // `recording_rejected` bodies).
  tolvar_transport::ResponseBody dispatch(tolvar_transport::Command command);

  // Wraps `event` with the epoch and the next revision and broadcasts it. The revision is
  // used even when nobody listens. Throws (ending the worker) when the revision would
  // overflow.
  void publish_event(tolvar_transport::RecorderEvent event);

  // The observable state; fails when the recorder records without a segment.
  std::expected<tolvar_transport::RecorderSnapshot, support::Error> snapshot() const;
  tolvar_transport::ResponseBody state_response() const;
  tolvar_transport::ResponseBody reject(tolvar_transport::RecordingRejection rejection) const;

  // Settings commands (dispatch.cpp).
  tolvar_transport::ResponseBody set_recorder_settings(std::uint64_t expected_revision,
                                                       tolvar_transport::RecorderSettings settings);
  tolvar_transport::ResponseBody patch_recorder_settings(
      std::uint64_t expected_revision, tolvar_transport::RecorderSettingsPatch patch);
  std::expected<SettingsReply, support::Error> get_recorder_settings();
  void publish_settings_changed(const SettingsReply& reply);
  tolvar_transport::ResponseBody get_version();

  // Recording lifecycle (lifecycle.cpp).
  tolvar_transport::ResponseBody prepare_scene(tolvar_transport::RecorderSettings settings);
  tolvar_transport::ResponseBody get_scene_status();
  tolvar_transport::ResponseBody start_recording(tolvar_transport::RecordingIdentity recording);
  tolvar_transport::ResponseBody stop_recording(tolvar_transport::RecordingIdentity recording);
  tolvar_transport::ResponseBody force_stop_recording(
      tolvar_transport::RecordingIdentity recording);
  tolvar_transport::ResponseBody capture_frame(tolvar_transport::CaptureFrameRequest request);
  void on_first_packet(std::optional<FirstPacketNotice> notice);
  // Marks the active, capturing recording draining and tells its output to stop; a refusal
  // completes the recording as failed and comes back as the `error` body. A file recording
  // whose file system is full by then will complete as failed with the NoSpace text.
  std::expected<void, tolvar_transport::ResponseBody> begin_stop();
  // At the start of a stop: publishes a first-packet notice already sent, then removes the
  // callback (its drop waits for the OBS thread), then publishes one that came meanwhile.
  void close_first_packet();
  // Marks the first packet seen and publishes `recording_first_packet`.
  void fire_first_packet(FirstPacketNotice notice);
  void publish_first_packet(FirstPacketNotice notice);
  // The failure the stop watch reports (within a few seconds) for an output libobs ended by
  // itself; none when it reports success, nothing, or libobs stopped answering.
  std::optional<StopOutcome> ended_output_failure();
  // Completes the recording with `outcome`. The recorder's own finding (a muxer's end, a full
  // disk, a gone file) takes its place, except after libobs ended the encoder ("Encode
  // Error"), which comes first.
  void complete_stop(StopOutcome outcome);
  // Publishes the statistics; then stops a capturing file recording whose file is gone or
  // whose file system is full (its completion fails with that text).
  void on_stats_tick();
  // The muxer process of the active file recording ended (none: its watch ended without a
  // report). Outside a drain, or with an exit other than a clean one in a drain that was not
  // force-stopped, the recording fails
  // with "the muxer process exited with status N" (or "… was killed by signal N") and a
  // capturing one is stopped.
  void on_muxer_end(std::optional<platform::ChildEnd> end);
  // Takes a muxer's end into the segment's failure (the same texts); true when it fails the
  // recording. Needs a segment.
  bool note_muxer_end(const std::optional<platform::ChildEnd>& end);
  // At a completion: waits (up to 5 s) for the muxer watch's report that is still due, so
  // that a muxer that died in the drain fails the recording before its file is judged.
  void settle_muxer();
  // The drain's deadline passed: a muxer still running is killed (the recording fails with
  // "the muxer process did not finish the file within N s of …"), a stop still waiting for
  // libobs is force-stopped (forced true, WARN), and a force stop still waiting 30 s later
  // completes the recording as failed ("the output did not stop within 30 s of its force
  // stop").
  void on_stop_deadline();
  // The `recording_stats` of the active recording (and `frame_dropped` when frames dropped).
  void publish_stats();
  // At DEBUG: `what` with the frames the video encoders took and the video packets the
  // output received since the start.
  void log_drain_counters(std::string_view what);
  // Once libobs has stopped answering (ObsBackend::libobs_stopped_answering): completes an
  // active recording as failed with that text, its file left where it is, and gives the
  // `error` body (code internal) of a request that failed on it. None while libobs answers.
  std::optional<tolvar_transport::ResponseBody> on_libobs_stopped_answering();
  // Stops and drains an active recording; success answers the `shutdown` command `ack`.
  std::expected<void, tolvar_transport::ResponseBody> shutdown();

  Recorder& recorder() { return recorder_; }
  std::optional<SessionSegment>& segment() { return segment_; }
  std::uint64_t revision() const { return revision_; }

 private:
  Recorder& recorder_;  // not owned: borrowed from the thread body for the loop's duration
  std::string epoch_;
  EventSender events_;
  std::uint64_t revision_ = 0;
  std::optional<SessionSegment> segment_;
  std::optional<tolvar_transport::CompletedRecordingSnapshot> last_completed_;
  std::optional<std::string> prepared_output_path_;
};

// The `error` body {message: the chain joined by ": ", code: error_code_of}.
tolvar_transport::ResponseBody error_reply(const support::Error& error);

// The `settings` body, or the `error` body of the store's failure.
tolvar_transport::ResponseBody settings_response(
    std::expected<SettingsReply, support::Error> result);

// Runs the loop until `shutdown` is handled or every command sender is gone. Requests still
// queued then are dropped unanswered.
void run_worker_loop(Recorder& recorder, support::Receiver<WorkerRequest> commands,
                     EventSender events, std::string epoch);

}  // namespace recorder
