// The worker's side of the recording commands.
//
// STUB: scene preparation, output start and stop, statistics and frame capture are not built
// yet. The id and state checks that need no libobs answer as they will; every step that
// needs the OBS pipeline answers the `error` body of `not_built_yet`.
#include "recorder/controller/worker/lifecycle.h"

#include <chrono>

#include "recorder/coded_error.h"
#include "recorder/controller/worker/worker.h"

namespace recorder {

namespace tt = tolvar_transport;

namespace {

// STUB: the answer of a recording step whose OBS side is not built yet.
tt::ResponseBody not_built_yet(std::string_view step) {
  return error_reply(
      coded(tt::ErrorCode::Unsupported, std::string(step) + " is not available in this build"));
}

}  // namespace

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto whole_seconds = duration_cast<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - whole_seconds);
  return static_cast<std::uint64_t>(whole_seconds.count()) * 1000 +
         static_cast<std::uint64_t>(millis.count());
}

tt::ResponseBody RecorderWorker::prepare_scene(tt::RecorderSettings) {
  if (segment_)
    return reject(
        tt::RecordingRejection{tt::RecordingRejection::RecordingActive{segment_->recording}});
  prepared_output_path_.reset();
  return not_built_yet("prepare_scene");
}

tt::ResponseBody RecorderWorker::get_scene_status() {
  if (!recorder_.stored_settings() || recorder_.stage().is_unconfigured()) {
    return reject(tt::RecordingRejection{tt::RecordingRejection::NotPrepared{}});
  }
  return not_built_yet("get_scene_status");
}

tt::ResponseBody RecorderWorker::start_recording(tt::RecordingIdentity recording) {
  if (segment_) {
    if (segment_->recording == recording) return state_response();
    return reject(
        tt::RecordingRejection{tt::RecordingRejection::RecordingActive{segment_->recording}});
  }
  if (last_completed_ && last_completed_->recording == recording) return state_response();
  if (!recorder_.stored_settings() || !recorder_.stage().is_configured() ||
      !prepared_output_path_) {
    return reject(tt::RecordingRejection{tt::RecordingRejection::NotPrepared{}});
  }
  return not_built_yet("start_recording");
}

tt::ResponseBody RecorderWorker::stop_recording(tt::RecordingIdentity recording) {
  if (!segment_) {
    if (last_completed_ && last_completed_->recording == recording) return state_response();
    return reject(tt::RecordingRejection{tt::RecordingRejection::UnknownRecording{}});
  }
  if (segment_->recording != recording) {
    return reject(
        tt::RecordingRejection{tt::RecordingRejection::RecordingActive{segment_->recording}});
  }
  if (segment_->draining()) return state_response();
  return not_built_yet("stop_recording");
}

tt::ResponseBody RecorderWorker::force_stop_recording(tt::RecordingIdentity recording) {
  if (!segment_) {
    if (last_completed_ && last_completed_->recording == recording) return state_response();
    return reject(tt::RecordingRejection{tt::RecordingRejection::UnknownRecording{}});
  }
  if (segment_->recording != recording) {
    return reject(
        tt::RecordingRejection{tt::RecordingRejection::RecordingActive{segment_->recording}});
  }
  if (!segment_->draining()) {
    return reject(tt::RecordingRejection{tt::RecordingRejection::NotDraining{}});
  }
  if (segment_->forced) return state_response();
  return not_built_yet("force_stop_recording");
}

tt::ResponseBody RecorderWorker::capture_frame(tt::CaptureFrameRequest) {
  return not_built_yet("capture_frame");
}

// STUB: no recording can start yet, so no notice, outcome or tick arrives.
void RecorderWorker::on_first_packet(std::optional<FirstPacketNotice>) {}
void RecorderWorker::complete_stop(StopOutcome) {}
void RecorderWorker::on_stats_tick() {}

std::expected<void, tt::ResponseBody> RecorderWorker::shutdown() {
  return {};
}

}  // namespace recorder
