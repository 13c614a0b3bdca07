// Encoded-packet callbacks: every encoded packet of an output handed to handlers of our own.
//
// libobs 29 has no per-output packet callback. In its place each registration makes an
// output of our own type ("lumbra_packet_tap", registered in process on first use after
// each libobs start-up) that shares the watched output's encoders: output control starts it
// just before the watched output and stops it once that output has stopped
// (lumbra/data/output/traits.h). libobs interleaves the packets it receives exactly as for
// the watched output, from the first video keyframe on, and `packet_trampoline` hands each
// to the registration's handler as an `EncodedPacket`. libobs 29 has no packet timing
// record, so handlers always get none.
//
// Threads: registering and dropping a registration run on any thread but the OBS thread
// and wait for it; handlers run on libobs's output thread, never under a lock of ours.
#pragma once

#include <obs/obs.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lumbra/data/output/output_signals.h"
#include "lumbra/data/output/traits.h"
#include "lumbra/error.h"
#include "lumbra/runtime.h"

namespace lumbra {

// A copy of libobs's encoder_packet (all but its encoder pointer), lent to a handler for
// one call.
struct EncodedPacket {
  std::vector<std::uint8_t> data;  // empty when libobs's data is NULL or its size 0
  std::int64_t pts = 0;            // in the packet's timebase
  std::int64_t dts = 0;
  std::int32_t timebase_num = 0;
  std::int32_t timebase_den = 0;
  std::uint32_t type = 0;  // 0 audio, 1 video
  bool keyframe = false;
  std::int64_t dts_usec = 0;
  std::int64_t sys_dts_usec = 0;
  std::int32_t priority = 0;
  std::int32_t drop_priority = 0;
  std::size_t track_idx = 0;  // the audio track on the output
};

// libobs's encoder_packet_time. libobs 29 supplies none, so handlers always get null.
struct EncodedPacketTiming {
  std::int64_t pts = 0;
  std::uint64_t cts = 0;
  std::uint64_t fer = 0;
  std::uint64_t ferc = 0;
  std::uint64_t pir = 0;
};

// Called on libobs's output thread, possibly alongside other registrations' handlers; it
// should return promptly, and must copy what it keeps. What it throws is swallowed.
using PacketCallback = std::function<void(const EncodedPacket&, const EncodedPacketTiming*)>;

// What stops a tap when its watched output emits "stop", however that stop was asked for
// (also a stop libobs makes on its own, or obs_output_stop called directly).
struct PacketTapWatch;

// Owns one registration; keeps the watched output alive. Move-only.
class PacketCallbackRegistration {
 public:
  PacketCallbackRegistration(ObsRuntime runtime, ObsOutputPtr output, std::uint64_t key,
                             ObsOutputPtr tap, std::shared_ptr<PacketTaps> taps,
                             std::shared_ptr<PacketTapWatch> watch)
      : runtime_(std::move(runtime)),
        output_(std::move(output)),
        key_(key),
        tap_(std::move(tap)),
        taps_(std::move(taps)),
        watch_(std::move(watch)) {}
  // The moved-from registration keeps nothing: a share of the tap or the watch left behind
  // would keep the tap alive after the registration was dropped.
  PacketCallbackRegistration(PacketCallbackRegistration&& other) noexcept
      : runtime_(std::move(other.runtime_)),
        output_(std::move(other.output_)),
        key_(std::exchange(other.key_, 0)),
        tap_(std::move(other.tap_)),
        taps_(std::move(other.taps_)),
        watch_(std::move(other.watch_)) {}
  PacketCallbackRegistration& operator=(PacketCallbackRegistration&&) = delete;
  PacketCallbackRegistration(const PacketCallbackRegistration&) = delete;

  // Removes the handler (no packet reaches it afterwards), then disconnects the watch and
  // stops and releases the tap on the OBS thread and waits. A failure there is logged at WARN
  // "obs_output_remove_packet_callback failed: ..." and otherwise ignored.
  ~PacketCallbackRegistration();

  std::uint64_t key() const { return key_; }

 private:
  ObsRuntime runtime_;
  ObsOutputPtr output_;
  std::uint64_t key_;  // 0 once moved from
  ObsOutputPtr tap_;   // released before output_
  std::shared_ptr<PacketTaps> taps_;
  std::shared_ptr<PacketTapWatch> watch_;  // connected to the watched output's "stop"
};

// Registers `handler` for every encoded packet of `output` from its next start on (at once
// when it is active now). Keys come from a process-wide counter starting at 1, one per
// attempt. NullPointer when libobs makes no tap output; InvocationError when the OBS thread
// cannot run the step; the handler is dropped on failure.
std::expected<PacketCallbackRegistration, ObsWrapperError> register_packet_callback(
    const ObsOutputOps& output, PacketCallback handler);

// On the OBS thread, for output control: gives `tap` the encoders of `output` and starts
// it; a tap still running from an earlier start is left running. A tap libobs refuses to
// start is logged at WARN and skipped: the watched output does not depend on it.
void start_packet_taps(obs_output_t* output, const std::vector<ObsOutputPtr>& taps);
// On the OBS thread: stops every tap that is active.
void stop_packet_taps(const std::vector<ObsOutputPtr>& taps);

}  // namespace lumbra
