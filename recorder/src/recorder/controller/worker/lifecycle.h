// The worker's record of the active recording and the inputs it brings into the worker loop:
// the first-packet notice, the stop outcome and the statistics ticker.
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

#include "support/channel.h"
#include "tolvar_transport/events.h"
#include "tolvar_transport/identity.h"

namespace recorder {

// The six cumulative libobs frame counters, in the order of SegmentStats.
struct OutputFrameCounters {
  std::uint32_t output_total_frames = 0;
  std::uint32_t output_dropped_frames = 0;
  std::uint32_t video_total_frames = 0;
  std::uint32_t video_skipped_frames = 0;
  std::uint32_t render_total_frames = 0;
  std::uint32_t render_lagged_frames = 0;
  bool operator==(const OutputFrameCounters&) const = default;
};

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

// How a stop ended: success, or the failure text.
using StopOutcome = std::expected<void, std::string>;

inline constexpr std::chrono::seconds kStatsInterval{5};

// The active recording, from a successful start until its stop completes.
struct SessionSegment {
  std::optional<tolvar_transport::SegmentStats> latest_stats;
  support::Ticker ticker{kStatsInterval};
  OutputFrameCounters baseline;
  // Present while the recording drains.
  std::optional<support::Receiver<StopOutcome>> stop;
  std::uint64_t duration_ms = 0;
  bool forced = false;
  FirstPacketSlot first_packet;
  tolvar_transport::RecordingIdentity recording;
  std::string output_path;
  std::chrono::steady_clock::time_point started;
  std::uint64_t started_at_unix_ms = 0;

  bool draining() const { return stop.has_value(); }
};

// Wall clock in Unix milliseconds: whole seconds x 1000 plus whole milliseconds; 0 before
// 1970.
std::uint64_t unix_millis_now();

}  // namespace recorder
