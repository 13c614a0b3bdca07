// The worker's side of the recording commands: preparing the scene, starting with the
// first-packet and stop watches in place, statistics ticks, stopping with its drain, force
// stops and the drain on shutdown. The Recorder does the libobs work.
//
// A recording's output is watched from its start: the stop watch sees an output that stops
// by itself (a failed write, a dropped stream, an encoder error) as well as a requested
// stop, and such a stop completes the recording as failed, leaving the recorder ready for
// the next one. A file recording whose file system fills up, whose file goes away or whose
// muxer process ends is stopped by the worker and completes the same way, since libobs does
// not stop it (or only about 30 s later), and a stop whose file does not play (missing,
// empty, headers only, without its index) completes as failed whatever libobs reports. A
// drain waits for libobs's "stop" within bounds: a stop is force-stopped, a force stop
// given up.
#include "recorder/controller/worker/lifecycle.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "log.h"
#include "recorder/coded_error.h"
#include "recorder/controller/worker/worker.h"

namespace recorder {

namespace tt = tolvar_transport;

namespace {

constexpr std::string_view kLogTarget = "tolvar_recorder::controller::worker::lifecycle";

// libobs raises "stop" once it has waited for its muxer's shell (pclose), so by the
// completion the muxer's end is known and its watch reports within moments; a muxer still
// running then (libobs let go of it) is given this long to finish the file before it is
// judged.
constexpr std::chrono::seconds kMuxerSettle{5};

// How long a stop refused because libobs had already ended the output waits for the stop
// watch to tell how it ended: the watch reports a failed stop within its 3-s grace.
constexpr std::chrono::seconds kEndedOutputSettle{5};

// libobs ended the output because its encoder failed (it ends an FFmpeg video encoder whose
// held frames span more than 5 s). What the recorder notices next follows from it: the
// muxer, its input closed before any packet, exits with status 255.
bool encoder_failed(const StopOutcome& outcome) {
  return !outcome && outcome.error() == output_stop_failure(lumbra::ObsOutputStopCode::EncodeError);
}

// What the first-packet callback shares with its registration.
struct FirstPacketWatch {
  explicit FirstPacketWatch(support::Sender<FirstPacketNotice> sender)
      : notices(std::move(sender)) {}
  support::Sender<FirstPacketNotice> notices;
  std::atomic<bool> fired{false};
};

tt::PacketInfo packet_info(const lumbra::EncodedPacket& packet) {
  tt::PacketInfo info;
  info.kind = tt::PacketKind::Video;
  info.size_bytes = packet.data.size();
  info.pts = packet.pts;
  info.dts = packet.dts;
  info.timebase_num = packet.timebase_num;
  info.timebase_den = packet.timebase_den;
  info.keyframe = packet.keyframe;
  info.dts_usec = packet.dts_usec;
  info.sys_dts_usec = packet.sys_dts_usec;
  info.priority = packet.priority;
  info.drop_priority = packet.drop_priority;
  info.track_idx = packet.track_idx;
  return info;
}

// Runs on libobs's output thread for every packet until the registration goes: after the
// first video packet it costs one comparison and one atomic exchange.
void first_packet_callback(FirstPacketWatch& watch, const lumbra::EncodedPacket& packet,
                           const lumbra::EncodedPacketTiming* timing) {
  constexpr std::uint32_t kAudioPacket = 0;
  if (packet.type == kAudioPacket) return;
  if (watch.fired.exchange(true)) return;
  FirstPacketNotice notice{packet_info(packet), std::nullopt, unix_millis_now()};
  if (timing != nullptr) {
    notice.packet_time =
        tt::PacketTiming{timing->pts, timing->cts, timing->fer, timing->ferc, timing->pir};
  }
  (void)watch.notices.try_send(std::move(notice));
}

struct StartedRecording {
  FirstPacketSlot first_packet;
  support::Receiver<StopOutcome> stop;
  std::optional<platform::ChildExitWatch> muxer;
};

// The watch on the file output's muxer process, when start() found one. A recording without
// it still learns of a gone file or a full disk at its ticks.
std::optional<platform::ChildExitWatch> watch_muxer(Recorder& recorder) {
  auto muxer = recorder.take_muxer_process();
  if (!muxer) return std::nullopt;
  auto watch = platform::ChildExitWatch::spawn(std::move(*muxer));
  if (!watch) {
    support::log_event(support::Level::Warn, kLogTarget, "the muxer process is not watched",
                       {{"error", watch.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*watch);
}

std::string muxer_failure(const platform::ChildExit& exit) {
  if (exit.killed) return fmt::format("the muxer process was killed by signal {}", exit.code);
  return fmt::format("the muxer process exited with status {}", exit.code);
}

// Installs the first-packet callback and takes the stop signals before the output starts,
// so neither the first packet nor a stop can get past them, then starts the output and
// the stop watch.
std::expected<StartedRecording, support::Error> start_with_first_packet_watch(Recorder& recorder) {
  auto [sender, receiver] = support::bounded<FirstPacketNotice>(1);
  auto watch = std::make_shared<FirstPacketWatch>(std::move(sender));
  auto registration = recorder.add_output_packet_callback(
      [watch](const lumbra::EncodedPacket& packet, const lumbra::EncodedPacketTiming* timing) {
        first_packet_callback(*watch, packet, timing);
      });
  if (!registration) return std::unexpected(std::move(registration.error()));
  auto signals = recorder.stop_signal_receivers();
  if (!signals) return std::unexpected(std::move(signals.error()));
  if (auto started = recorder.start(); !started) return std::unexpected(std::move(started.error()));
  auto stop = spawn_stop_watcher(std::move(signals->stop), std::move(signals->deactivate),
                                 std::move(signals->released));
  if (!stop) {
    // Without a watch the recording could never complete: take the output down again.
    (void)recorder.force_stop();
    recorder.finish_stop();
    return std::unexpected(std::move(stop.error()).context("failed to spawn stop watcher"));
  }
  FirstPacketSlot slot{FirstPacketSlot::Waiting{
      std::move(receiver),
      std::make_shared<lumbra::PacketCallbackRegistration>(std::move(*registration))}};
  return StartedRecording{std::move(slot), std::move(*stop), watch_muxer(recorder)};
}

std::uint64_t saturating_delta(std::uint32_t current, std::uint32_t baseline) {
  return current < baseline ? 0 : current - baseline;
}

tt::SegmentStats relative_stats(const OutputFrameCounters& now, const OutputFrameCounters& base) {
  return {saturating_delta(now.output_total_frames, base.output_total_frames),
          saturating_delta(now.output_dropped_frames, base.output_dropped_frames),
          saturating_delta(now.video_total_frames, base.video_total_frames),
          saturating_delta(now.video_skipped_frames, base.video_skipped_frames),
          saturating_delta(now.render_total_frames, base.render_total_frames),
          saturating_delta(now.render_lagged_frames, base.render_lagged_frames)};
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

const std::string& error_message(const tt::ResponseBody& body) {
  return std::get<tt::ResponseBody::Error>(body.value).message;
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

tt::ResponseBody RecorderWorker::prepare_scene(tt::RecorderSettings settings) {
  if (segment_) {
    return reject(
        tt::RecordingRejection{tt::RecordingRejection::RecordingActive{segment_->recording}});
  }
  prepared_output_path_.reset();
  auto outcome = recorder_.prepare(settings);
  if (!outcome) return error_reply(outcome.error());
  if (auto* invalid = std::get_if<prepare_outcome::Invalid>(&*outcome)) {
    return reject(tt::RecordingRejection{
        tt::RecordingRejection::InvalidSettings{std::move(invalid->diagnostics)}});
  }
  auto& prepared = std::get<prepare_outcome::Prepared>(*outcome);
  prepared_output_path_ = prepared.output_descriptor;
  auto status = recorder_.scene_status();
  if (!status) {
    prepared_output_path_.reset();
    return error_reply(status.error());
  }
  return tt::ResponseBody{tt::ResponseBody::ScenePrepared{
      tt::PreparedScene{std::move(*status), prepared.output_width, prepared.output_height}}};
}

tt::ResponseBody RecorderWorker::get_scene_status() {
  if (!recorder_.stored_settings() || recorder_.stage().is_unconfigured()) {
    return reject(tt::RecordingRejection{tt::RecordingRejection::NotPrepared{}});
  }
  auto status = recorder_.scene_status();
  if (!status) return error_reply(status.error());
  return tt::ResponseBody{tt::ResponseBody::SceneStatus{std::move(*status)}};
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
  auto started = start_with_first_packet_watch(recorder_);
  if (!started) return error_reply(started.error());
  std::string output_path = std::move(*prepared_output_path_);
  prepared_output_path_.reset();
  const std::uint64_t started_at = unix_millis_now();
  OutputFrameCounters baseline;
  if (auto counters = recorder_.stats()) {
    baseline = *counters;
  } else {
    support::log_event(support::Level::Debug, kLogTarget, "stats baseline unavailable",
                       {{"error", counters.error().to_string()}});
  }
  segment_.emplace(SessionSegment{.latest_stats = std::nullopt,
                                  .baseline = baseline,
                                  .stop = std::move(started->stop),
                                  .muxer = std::move(started->muxer),
                                  .first_packet = std::move(started->first_packet),
                                  .recording = recording,
                                  .output_path = output_path,
                                  .started = std::chrono::steady_clock::now(),
                                  .started_at_unix_ms = started_at});
  publish_event(tt::RecorderEvent{tt::recorder_event::RecordingStarted{
      std::move(recording), std::move(output_path), started_at}});
  return state_response();
}

void RecorderWorker::on_first_packet(std::optional<FirstPacketNotice> notice) {
  if (!segment_ || !segment_->first_packet.is_waiting()) return;
  // The registration's drop waits for the OBS thread: it goes at the end of this scope,
  // after the notice is out.
  auto registration =
      std::move(std::get<FirstPacketSlot::Waiting>(segment_->first_packet.state).registration);
  segment_->first_packet.state = FirstPacketSlot::Closed{};
  if (notice) fire_first_packet(std::move(*notice));
}

void RecorderWorker::close_first_packet() {
  auto* slot = std::get_if<FirstPacketSlot::Waiting>(&segment_->first_packet.state);
  if (slot == nullptr) return;
  auto waiting = std::move(*slot);
  segment_->first_packet.state = FirstPacketSlot::Closed{};
  // A notice already sent goes out before the registration's drop, which waits for the OBS
  // thread; the drop then removes the callback.
  if (auto notice = waiting.notices.try_recv()) {
    fire_first_packet(std::move(*notice));
    return;
  }
  waiting.registration.reset();
  // The first packet may have come while the callback was being removed.
  if (auto notice = waiting.notices.try_recv()) fire_first_packet(std::move(*notice));
}

void RecorderWorker::fire_first_packet(FirstPacketNotice notice) {
  segment_->first_packet.state = FirstPacketSlot::Fired{notice.first_packet_at_unix_ms};
  log_drain_counters("the first video packet reached the output");
  publish_first_packet(std::move(notice));
}

void RecorderWorker::publish_first_packet(FirstPacketNotice notice) {
  publish_event(tt::RecorderEvent{tt::recorder_event::RecordingFirstPacket{
      segment_->recording, segment_->output_path, notice.first_packet_at_unix_ms,
      std::move(notice.packet), std::move(notice.packet_time)}});
}

void RecorderWorker::on_stats_tick() {
  if (!segment_) return;
  publish_stats();
  // libobs 29 keeps a file output whose disk filled up or whose file was deleted active and
  // silent (see platform/file_space.h), so each tick of a capturing file recording looks.
  if (segment_->draining()) return;
  auto fault = recorder_.file_output_fault();
  if (!fault) return;
  support::log_event(support::Level::Warn, kLogTarget,
                     "the recording's file can no longer be written; stopping the output",
                     {{"output_path", segment_->output_path}, {"error", *fault}});
  segment_->failure = std::move(*fault);
  (void)begin_stop();
}

void RecorderWorker::on_muxer_end(std::optional<platform::ChildEnd> end) {
  if (!segment_) return;
  // The watch reports once; its thread has ended.
  segment_->muxer.reset();
  if (note_muxer_end(end) && !segment_->draining()) (void)begin_stop();
}

bool RecorderWorker::note_muxer_end(const std::optional<platform::ChildEnd>& end) {
  // Reaped before its status could be read (a kernel that keeps none): the file check at the
  // completion judges what the muxer left.
  if (!end || !end->exit) return false;
  // A force stop cuts the file on purpose, however its muxer ends: the file check decides.
  if (segment_->draining() && (end->exit->clean() || segment_->forced)) return false;
  // A muxer whose writes failed on a full disk may exit over it (measured: Matroska's does
  // at times): the full disk is the reason the user can act on.
  auto failure = recorder_.file_output_full()
                     ? output_stop_failure(lumbra::ObsOutputStopCode::NoSpace)
                     : muxer_failure(*end->exit);
  support::log_event(support::Level::Warn, kLogTarget, "the recording's muxer process ended",
                     {{"output_path", segment_->output_path}, {"error", failure}});
  if (!segment_->failure) segment_->failure = std::move(failure);
  return true;
}

void RecorderWorker::settle_muxer() {
  if (!segment_->muxer) return;
  auto end = segment_->muxer->ends().recv_for(kMuxerSettle);
  segment_->muxer.reset();
  if (end) {
    (void)note_muxer_end(*end);
  } else if (end.error() == support::RecvError::Timeout) {
    support::log_event(support::Level::Debug, kLogTarget,
                       "the muxer process still runs after its output stopped",
                       {{"output_path", segment_->output_path}});
  }
}

void RecorderWorker::publish_stats() {
  auto counters = recorder_.stats();
  if (!counters) {
    support::log_event(support::Level::Debug, kLogTarget, "stats query failed; skipping tick",
                       {{"error", counters.error().to_string()}});
    return;
  }
  auto stats = relative_stats(*counters, segment_->baseline);
  segment_->latest_stats = stats;
  publish_event(tt::RecorderEvent{tt::recorder_event::RecordingStats{segment_->recording, stats}});
  if (counters->output_dropped_frames > segment_->baseline.output_dropped_frames) {
    publish_event(tt::RecorderEvent{tt::recorder_event::FrameDropped{
        counters->output_dropped_frames - segment_->baseline.output_dropped_frames}});
  }
}

// What the video encoders had taken and the output had received, at DEBUG: where a short
// recording's frames were at its stop. Measured here: SVT-AV1 hands back its first packet only
// after about 54 frames, so a 1-s `record` at 120 fps beside a busy machine often stops before
// any video packet reached its output (43-54 frames taken, none returned). libobs keeps such
// an output active until a packet from after the stop arrives, and the file then holds every
// frame from before it (123-130 frames, 1.03-1.09 s); what loses them is libobs ending an
// encoder that fell more than 5 s behind while the drain still feeds it, which these
// counters show as frames taken and no packet ever returned.
void RecorderWorker::log_drain_counters(std::string_view what) {
  if (!support::log_enabled(support::Level::Debug, kLogTarget)) return;
  auto counters = recorder_.stats();
  if (!counters) return;
  const auto stats = relative_stats(*counters, segment_->baseline);
  support::log_event(support::Level::Debug, kLogTarget, std::string(what),
                     {{"elapsed_ms", elapsed_ms(segment_->started)},
                      {"frames_to_encoders", stats.video_total_frames},
                      {"frames_skipped", stats.video_skipped_frames},
                      {"video_packets_at_output", stats.output_total_frames},
                      {"first_packet_seen", segment_->first_packet.fired_at().has_value()}});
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
  if (auto begun = begin_stop(); !begun) return std::move(begun.error());
  return state_response();
}

// Marks the drain (the stop watch runs since the start) and tells the output to stop.
std::expected<void, tt::ResponseBody> RecorderWorker::begin_stop() {
  segment_->duration_ms = elapsed_ms(segment_->started);
  close_first_packet();
  log_drain_counters("stopping the output");
  segment_->stop_requested = true;
  segment_->forced = false;
  segment_->stop_deadline.emplace(kStopBound);
  // A full file system leaves no room for what the muxer still holds and the file's
  // trailer: the file is incomplete however the output's stop turns out.
  if (!segment_->failure && recorder_.file_output_full()) {
    segment_->failure = output_stop_failure(lumbra::ObsOutputStopCode::NoSpace);
  }
  if (auto stopped = recorder_.stop(); !stopped) {
    auto body = error_reply(stopped.error());
    complete_stop(ended_output_failure().value_or(std::unexpected(error_message(body))));
    return std::unexpected(std::move(body));
  }
  return {};
}

// A stop is refused when libobs has ended the output by itself (the muxer's end, which
// follows, began it): the stop watch's failure then says why libobs ended it.
std::optional<StopOutcome> RecorderWorker::ended_output_failure() {
  if (!segment_->stop || recorder_.backend().libobs_stopped_answering()) return std::nullopt;
  auto outcome = segment_->stop->recv_for(kEndedOutputSettle);
  if (!outcome || *outcome) return std::nullopt;
  return std::move(*outcome);
}

void RecorderWorker::complete_stop(StopOutcome outcome) {
  if (!segment_) return;
  if (!segment_->draining()) {
    // The output stopped by itself while capturing: the recording ends here, as failed.
    segment_->duration_ms = elapsed_ms(segment_->started);
    close_first_packet();
    segment_->stop_requested = true;
    if (outcome) outcome = std::unexpected(std::string("output stopped without a stop request"));
  }
  // With libobs stopped, its muxer is not waited for: the process is about to end.
  if (auto stopped = recorder_.backend().libobs_stopped_answering()) {
    segment_->failure = std::move(*stopped);
  } else {
    settle_muxer();
  }
  // The recorder's own finding is the cause, unless libobs ended the encoder first: the muxer's
  // exit then follows from it (and is in the log).
  if (segment_->failure && !encoder_failed(outcome)) outcome = std::unexpected(*segment_->failure);
  // What the user will open: a stop libobs reports as clean can still leave no file (its
  // folder was deleted), an empty one (the muxer never wrote), or one that holds only
  // headers or lacks its index.
  if (outcome) {
    if (auto fault = recorder_.recorded_file_fault()) outcome = std::unexpected(std::move(*fault));
  }
  publish_stats();
  log_drain_counters("the output stopped");
  tt::CompletedRecordingSnapshot completed;
  completed.recording = segment_->recording;
  completed.output_path = segment_->output_path;
  completed.started_at_unix_ms = segment_->started_at_unix_ms;
  completed.first_packet_at_unix_ms = segment_->first_packet.fired_at();
  completed.final_stats = segment_->latest_stats;
  if (outcome) {
    completed.completion =
        tt::recording_completion::Stopped{segment_->duration_ms, segment_->forced};
  } else {
    completed.completion =
        tt::recording_completion::Failed{outcome.error(), segment_->duration_ms, segment_->forced};
  }
  recorder_.finish_stop();
  last_completed_ = completed;
  segment_.reset();
  if (outcome) {
    publish_event(tt::RecorderEvent{tt::recorder_event::RecordingStopped{
        completed.recording, completed.output_path,
        std::get<tt::recording_completion::Stopped>(completed.completion).duration_ms,
        std::get<tt::recording_completion::Stopped>(completed.completion).forced}});
    return;
  }
  support::log_event(support::Level::Error, kLogTarget, "recording stop failed",
                     {{"error", outcome.error()}});
  publish_event(
      tt::RecorderEvent{tt::recorder_event::EncoderError{completed.recording, outcome.error()}});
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
  if (auto forced = recorder_.force_stop(); !forced) return error_reply(forced.error());
  support::log_event(
      support::Level::Warn, kLogTarget,
      "force-stopping a draining recording on command; the file will be truncated at the force "
      "point");
  segment_->forced = true;
  segment_->stop_deadline.emplace(kForcedStopBound);
  return state_response();
}

void RecorderWorker::on_stop_deadline() {
  if (!segment_ || !segment_->draining()) return;
  const auto waited = segment_->forced ? kForcedStopBound : kStopBound;
  const std::string_view since = segment_->forced ? "its force stop" : "the stop";
  // libobs's stop (forced or not) waits for its muxer's shell: a muxer that hangs keeps it
  // waiting for good (measured under load: a fragmented MP4's muxer in a futex wait for
  // minutes). Ending it lets libobs finish its stop.
  if (segment_->muxer && !segment_->muxer_killed) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "the muxer process has not finished the file in time; ending it",
                       {{"output_path", segment_->output_path}, {"waited_s", waited.count()}});
    segment_->muxer_killed = true;
    if (segment_->muxer->kill_tree() && !segment_->failure) {
      segment_->failure = fmt::format("the muxer process did not finish the file within {} s of {}",
                                      waited.count(), since);
    }
    segment_->stop_deadline.emplace(segment_->forced ? kForcedStopBound : kAfterMuxerKill);
    return;
  }
  if (!segment_->forced) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "the output has not stopped in time; force-stopping it",
                       {{"output_path", segment_->output_path}, {"waited_s", waited.count()}});
    auto forced = recorder_.force_stop();
    if (forced) {
      segment_->forced = true;
      segment_->stop_deadline.emplace(kForcedStopBound);
      return;
    }
    complete_stop(std::unexpected(fmt::format(
        "the output did not stop within {} s of the stop, and force-stopping it failed: {}",
        waited.count(), error_message(error_reply(forced.error())))));
    return;
  }
  complete_stop(std::unexpected(
      fmt::format("the output did not stop within {} s of its force stop", waited.count())));
}

tt::ResponseBody RecorderWorker::capture_frame(tt::CaptureFrameRequest request) {
  auto frame = recorder_.capture_frame(request);
  if (!frame) return error_reply(frame.error());
  return tt::ResponseBody{tt::ResponseBody::Frame{std::move(*frame)}};
}

std::expected<void, tt::ResponseBody> RecorderWorker::shutdown() {
  if (segment_ && !segment_->draining()) {
    auto begun = begin_stop();
    if (!begun && segment_) return begun;
  }
  // Nothing else is handled while the drain runs; the loop ends after this command.
  while (segment_ && segment_->stop) {
    const auto until = segment_->stop_deadline ? segment_->stop_deadline->deadline()
                                               : std::chrono::steady_clock::now() + kStopBound;
    auto outcome = segment_->stop->recv_for(until - std::chrono::steady_clock::now());
    if (outcome) {
      complete_stop(std::move(*outcome));
    } else if (outcome.error() == support::RecvError::Closed) {
      complete_stop(std::unexpected(std::string("stop watcher exited without an outcome")));
    } else if (!segment_->stop_deadline || segment_->stop_deadline->try_recv()) {
      on_stop_deadline();
    }
  }
  return {};
}

}  // namespace recorder
