#include "recorder/controller/worker/worker.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <stdexcept>

#include "recorder/coded_error.h"

namespace recorder {

namespace tt = tolvar_transport;

RecorderWorker::RecorderWorker(Recorder& recorder, std::string epoch, EventSender events)
    : recorder_(recorder), epoch_(std::move(epoch)), events_(std::move(events)) {}

void RecorderWorker::publish_event(tt::RecorderEvent event) {
  if (revision_ == std::numeric_limits<std::uint64_t>::max()) {
    throw std::logic_error("recording revision exhaustion is recorder-fatal");
  }
  ++revision_;
  events_.send(tt::EventEnvelope{tt::RecorderEpoch{epoch_}, tt::RecordingRevision{revision_},
                                 std::move(event)});
}

std::expected<tt::RecorderSnapshot, support::Error> RecorderWorker::snapshot() const {
  tt::RecorderSnapshot snapshot;
  snapshot.epoch = tt::RecorderEpoch{epoch_};
  snapshot.revision = tt::RecordingRevision{revision_};
  const auto& stored = recorder_.stored_settings();
  snapshot.settings_revision = stored ? stored->revision : tt::SettingsRevision{0};
  if (segment_) {
    tt::ActiveRecordingSnapshot active;
    active.recording = segment_->recording;
    active.phase =
        segment_->draining() ? tt::RecordingPhase::Draining : tt::RecordingPhase::Capturing;
    active.output_path = segment_->output_path;
    active.started_at_unix_ms = segment_->started_at_unix_ms;
    active.first_packet_at_unix_ms = segment_->first_packet.fired_at();
    active.latest_stats = segment_->latest_stats;
    snapshot.activity = std::move(active);
  } else if (!stored || recorder_.stage().is_unconfigured()) {
    snapshot.activity = tt::recorder_activity::Idle{};
  } else if (recorder_.stage().is_configured()) {
    snapshot.activity = tt::recorder_activity::Configured{};
  } else {
    return std::unexpected(
        support::Error::msg("recorder is recording without an active session segment"));
  }
  snapshot.last_completed = last_completed_;
  return snapshot;
}

tt::ResponseBody RecorderWorker::state_response() const {
  auto snapshot = this->snapshot();
  if (!snapshot) return error_reply(snapshot.error());
  return tt::ResponseBody{tt::ResponseBody::RecorderState{std::move(*snapshot)}};
}

tt::ResponseBody RecorderWorker::reject(tt::RecordingRejection rejection) const {
  auto snapshot = this->snapshot();
  if (!snapshot) return error_reply(snapshot.error());
  // Filled in place: GCC 12 warns of a maybe-uninitialized variant when the nested
  // aggregate is moved in as a temporary.
  tt::ResponseBody body;
  auto& rejected = body.value.emplace<tt::ResponseBody::RecordingRejected>();
  rejected.rejection = std::move(rejection);
  rejected.snapshot = std::move(*snapshot);
  return body;
}

std::optional<tt::ResponseBody> RecorderWorker::on_libobs_stopped_answering() {
  auto stopped = recorder_.backend().libobs_stopped_answering();
  if (!stopped) return std::nullopt;
  if (segment_) {
    segment_->failure = *stopped;
    complete_stop(std::unexpected(*stopped));
  }
  // A chain without a code layer is `internal`.
  return error_reply(support::Error::msg(std::move(*stopped)));
}

namespace {

// What one pass of the loop took from its inputs.
struct CommandTaken {
  std::optional<WorkerRequest> request;  // none: every sender is gone
};
struct FirstPacketTaken {
  std::optional<FirstPacketNotice> notice;  // none: the callback's end is gone
};
struct StopTaken {
  std::optional<StopOutcome> outcome;  // none: the watcher ended without an outcome
};
struct TickTaken {};
struct MuxerTaken {
  std::optional<platform::ChildEnd> end;  // none: the watch ended without a report
};
struct DeadlineTaken {};
using Taken =
    std::variant<CommandTaken, FirstPacketTaken, StopTaken, TickTaken, MuxerTaken, DeadlineTaken>;

// Waits until one input is ready and takes one item from it. The inputs are offered in a
// new random order each pass: the select serves the first ready input in the order given,
// so shuffling gives every ready input the same chance.
Taken wait_for_input(RecorderWorker& worker, support::Receiver<WorkerRequest>& commands,
                     std::mt19937& random) {
  std::optional<Taken> taken;
  auto& segment = worker.segment();
  std::array<int, 6> order{0, 1, 2, 3, 4, 5};
  std::shuffle(order.begin(), order.end(), random);
  support::Select select;
  for (int input : order) {
    switch (input) {
      case 0:
        select.add(commands, [&](std::optional<WorkerRequest> request) {
          taken = CommandTaken{std::move(request)};
        });
        break;
      case 1:
        if (segment) {
          if (auto* waiting = std::get_if<FirstPacketSlot::Waiting>(&segment->first_packet.state)) {
            select.add(waiting->notices, [&](std::optional<FirstPacketNotice> notice) {
              taken = FirstPacketTaken{std::move(notice)};
            });
          }
        }
        break;
      case 2:
        if (segment && segment->stop) {
          select.add(*segment->stop, [&](std::optional<StopOutcome> outcome) {
            taken = StopTaken{std::move(outcome)};
          });
        }
        break;
      case 3:
        if (segment) select.add(segment->ticker, [&](auto) { taken = TickTaken{}; });
        break;
      case 4:
        if (segment && segment->muxer) {
          select.add(segment->muxer->ends(), [&](std::optional<platform::ChildEnd> end) {
            taken = MuxerTaken{std::move(end)};
          });
        }
        break;
      case 5:
        if (segment && segment->stop_deadline) {
          select.add(*segment->stop_deadline, [&](auto) { taken = DeadlineTaken{}; });
        }
        break;
    }
  }
  // A ticker input whose tick was not yet due when served yields nothing; wait again.
  while (!taken) select.wait();
  return std::move(*taken);
}

// Handles what one pass took; false when the loop ends.
bool handle_input(RecorderWorker& worker, Taken& taken) {
  if (auto* command = std::get_if<CommandTaken>(&taken)) {
    if (!command->request) return false;
    auto& request = *command->request;
    if (std::holds_alternative<tt::Command::Shutdown>(request.command.value)) {
      auto stopped = worker.shutdown();
      (void)request.reply.send(stopped ? tt::ResponseBody{tt::ResponseBody::Ack{}}
                                       : std::move(stopped.error()));
      return false;
    }
    auto body = worker.dispatch(std::move(request.command));
    // The recording's completion is published before the answer goes out.
    auto stopped = worker.on_libobs_stopped_answering();
    if (stopped && std::holds_alternative<tt::ResponseBody::Error>(body.value)) {
      body = std::move(*stopped);
    }
    (void)request.reply.send(std::move(body));
    return true;
  } else if (auto* notice = std::get_if<FirstPacketTaken>(&taken)) {
    worker.on_first_packet(std::move(notice->notice));
  } else if (auto* stop = std::get_if<StopTaken>(&taken)) {
    worker.complete_stop(
        stop->outcome
            ? std::move(*stop->outcome)
            : StopOutcome(std::unexpected(std::string("stop watcher exited without an outcome"))));
  } else if (auto* muxer = std::get_if<MuxerTaken>(&taken)) {
    worker.on_muxer_end(std::move(muxer->end));
  } else if (std::holds_alternative<DeadlineTaken>(taken)) {
    worker.on_stop_deadline();
  } else {
    worker.on_stats_tick();
  }
  // A statistics tick or a muxer's end may be what met libobs stopped.
  (void)worker.on_libobs_stopped_answering();
  return true;
}

}  // namespace

void run_worker_loop(Recorder& recorder, support::Receiver<WorkerRequest> commands,
                     EventSender events, std::string epoch) {
  RecorderWorker worker(recorder, std::move(epoch), std::move(events));
  std::mt19937 random{std::random_device{}()};
  for (;;) {
    auto taken = wait_for_input(worker, commands, random);
    try {
      if (!handle_input(worker, taken)) return;
    } catch (...) {
      // A broken invariant ends the worker. The command channel closes before the request
      // in hand is dropped, so a requester woken by its closed reply already finds every
      // later send refused.
      auto closed = std::move(commands);
      throw;
    }
  }
}

}  // namespace recorder
