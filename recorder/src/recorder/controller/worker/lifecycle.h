// The worker's record of the active recording and the inputs it brings into the worker loop:
// the first-packet notice, the stop outcome, the statistics ticker and the end of a file
// output's muxer process.
//
// Owned by the worker thread. The packet callback (a libobs output thread) and the stop
// watcher ("tolvar-stop-watch") reach it only through the one-slot channels held here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/child_process.h"
#include "recorder/pipeline.h"
#include "recorder/stop_watch.h"
#include "support/channel.h"
#include "tolvar_transport/events.h"
#include "tolvar_transport/identity.h"

namespace recorder {

// The one message the first-packet callback sends.
struct FirstPacketNotice {
  tolvar_transport::PacketInfo packet;
  std::optional<tolvar_transport::PacketTiming> packet_time;
  std::uint64_t first_packet_at_unix_ms = 0;
};

struct FirstPacketSlot {
  // The callback is installed and no notice was handled yet. Dropping `registration`
  // removes the callback from the output.
  struct Waiting {
    support::Receiver<FirstPacketNotice> notices;
    std::shared_ptr<void> registration;
  };
  struct Fired {
    std::uint64_t first_packet_at_unix_ms = 0;
  };
  struct Closed {};
  std::variant<Waiting, Fired, Closed> state;

  bool is_waiting() const { return std::holds_alternative<Waiting>(state); }
  std::optional<std::uint64_t> fired_at() const {
    if (const auto* fired = std::get_if<Fired>(&state)) return fired->first_packet_at_unix_ms;
    return std::nullopt;
  }
};

inline constexpr std::chrono::seconds kStatsInterval{5};

// How long a drain may wait for libobs's "stop": a stop is force-stopped after the first
// bound, a force stop given up after the second (the recording then completes as failed).
// libobs drains a recording in well under a second here; a stop that waits this long waits
// for good (seen once: a stop right after a start that never got its "stop").
inline constexpr std::chrono::seconds kStopBound{60};
inline constexpr std::chrono::seconds kForcedStopBound{30};
// How long libobs is given to end a stop on its own once the bound has ended a muxer that
// held it: its stop then finishes within moments, and a force stop in that moment would
// race it (see Recorder::force_stop).
inline constexpr std::chrono::seconds kAfterMuxerKill{10};

// The active recording, from a successful start until its stop completes.
struct SessionSegment {
  std::optional<tolvar_transport::SegmentStats> latest_stats;
  support::Ticker ticker{kStatsInterval};
  OutputFrameCounters baseline;
  // The stop watch's outcome, watched from the start so that an output that stops by
  // itself completes the recording too.
  std::optional<support::Receiver<StopOutcome>> stop;
  // Set once a stop was asked for: the recording drains.
  bool stop_requested = false;
  // Set when the recorder itself found that the output can no longer write (its file
  // system is full, its file is gone, its muxer process ended): the recording completes as
  // failed with this text, whatever the output reports at its stop.
  std::optional<std::string> failure{};
  // The watch on a file output's muxer process, until its one report was taken.
  std::optional<platform::ChildExitWatch> muxer{};
  // While draining: when the drain has waited too long (kStopBound, kForcedStopBound).
  std::optional<support::Ticker> stop_deadline{};
  // Set once the drain's deadline ended a muxer that had not finished the file.
  bool muxer_killed = false;
  std::uint64_t duration_ms = 0;
  bool forced = false;
  FirstPacketSlot first_packet;
  tolvar_transport::RecordingIdentity recording;
  std::string output_path;
  std::chrono::steady_clock::time_point started;
  std::uint64_t started_at_unix_ms = 0;

  bool draining() const { return stop_requested; }
};

// Wall clock in Unix milliseconds: whole seconds x 1000 plus whole milliseconds; 0 before
// 1970.
std::uint64_t unix_millis_now();

}  // namespace recorder
