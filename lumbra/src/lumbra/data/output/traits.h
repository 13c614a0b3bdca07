// `ObsOutputOps`: the control operations of an output handle (activity, attaching
// encoders, start, stop with the wait for libobs's signals, pause), written once over the
// accessors the handle supplies. `ObsOutputRef` (lumbra/data/output/output.h) is the
// handle; the context's list of outputs holds them through this interface.
//
// Threads: any thread but the OBS thread (stop and pause wait for signals that libobs may
// emit from the OBS thread). Every libobs call runs on the OBS thread and the caller waits;
// no lock of the handle is held during a libobs call or a wait. A failed run on the OBS
// thread is InvocationError with the runtime error's display text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "lumbra/data/obs_data.h"
#include "lumbra/data/output/output_signals.h"
#include "lumbra/encoders/encoder_setup.h"
#include "lumbra/encoders/encoders.h"
#include "lumbra/error.h"
#include "lumbra/runtime.h"

namespace lumbra {

// The video encoder attached to an output; shared by every copy of the handle.
struct VideoEncoderSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<ObsVideoEncoder> encoder;  // guarded by mutex; null until one is set
};

// The audio encoders attached to an output, one per track; shared by every copy.
struct AudioEncoderMap {
  mutable std::shared_mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<ObsAudioEncoder>> encoders;  // guarded by mutex
};

// The in-process outputs that hand an output's encoded packets to registered callbacks
// (libobs 29 has no per-output packet callback, see lumbra/data/output/packet_callback.h).
// They share the output's encoders: `start` starts them just before the output, so they
// see its first keyframe, and `stop` stops them once the output has stopped.
struct PacketTaps {
  mutable std::mutex mutex;
  std::map<std::uint64_t, ObsOutputPtr> taps;  // guarded by mutex; by registration key
};

class ObsOutputOps {
 public:
  virtual ~ObsOutputOps() = default;

  // What the handle supplies.
  virtual const ObsRuntime& runtime() const = 0;
  virtual const ObsOutputPtr& as_ptr() const = 0;
  virtual const ObsOutputSignals& signal_manager() const = 0;
  virtual VideoEncoderSlot& curr_video_encoder() const = 0;
  virtual AudioEncoderMap& audio_encoders() const = 0;
  virtual const std::shared_ptr<PacketTaps>& packet_taps() const = 0;

  // The attached video encoder, or null.
  std::shared_ptr<ObsVideoEncoder> current_video_encoder() const;

  // Create the encoder from `info` and attach it; the audio encoder's `mixer_index` is
  // also its track on the output. OutputAlreadyActive (no encoder made) on an active
  // output; the encoder constructors' errors unchanged.
  std::expected<std::shared_ptr<ObsVideoEncoder>, ObsWrapperError> create_and_set_video_encoder(
      ObsObjectInfo info) const;
  std::expected<std::shared_ptr<ObsAudioEncoder>, ObsWrapperError> create_and_set_audio_encoder(
      ObsObjectInfo info, std::uint64_t mixer_index) const;

  // Attach an encoder (replacing the one in the slot or on the track).
  // OutputAlreadyActive on an active output; nothing changes then.
  std::expected<void, ObsWrapperError> set_video_encoder(
      std::shared_ptr<ObsVideoEncoder> encoder) const;
  std::expected<void, ObsWrapperError> set_audio_encoder(std::shared_ptr<ObsAudioEncoder> encoder,
                                                         std::uint64_t track) const;

  // Binds the attached encoders to libobs's current video and audio, starts the packet
  // taps, then the output. OutputAlreadyActive on an active output; OutputStartFailure
  // with libobs's last error, else "Unknown error", when libobs refuses (the taps are
  // stopped again).
  std::expected<void, ObsWrapperError> start() const;

  // Pauses (true) or resumes (false) and waits, without time limit, for libobs's "pause"
  // or "unpause". OutputPauseFailure "Output is not active." on an inactive output, with
  // libobs's last error (or no text) when libobs refuses; NoSenderError when the signal's
  // channel closes or the receiver falls behind.
  std::expected<void, ObsWrapperError> pause(bool paused) const;
  std::expected<void, ObsWrapperError> pause_output() const { return pause(true); }
  std::expected<void, ObsWrapperError> unpause_output() const { return pause(false); }

  // Asks libobs to stop and waits, without time limit, for "stop" and, after a clean stop,
  // "deactivate". Both receivers are taken before the activity check, so an output that
  // stops on its own in between is still seen. OutputStopFailure "Output is not active."
  // on an inactive output; OutputStopFailure with the code's text ("Connect Failed", ...)
  // for a stop code other than Success, without waiting for "deactivate"; NoSenderError
  // when a channel closes or the receiver falls behind. The packet taps are stopped once
  // "stop" has arrived.
  std::expected<void, ObsWrapperError> stop() const;

  // obs_output_active.
  virtual std::expected<bool, ObsWrapperError> is_active() const;
};

// `ObsVideoEncoderSetup::apply_to_output`: creates the setup's encoder named `name` and
// makes it the output's video encoder (create_and_set_video_encoder); its errors unchanged.
std::expected<std::shared_ptr<ObsVideoEncoder>, ObsWrapperError> apply_to_output(
    ObsVideoEncoderSetup setup, const ObsOutputOps& output, std::string_view name);

// `ObsAudioEncoderSetup::apply_to_output`: the same with `settings` (else the setup's) on
// libobs's audio mix `index`, which is also the encoder's track on the output.
std::expected<std::shared_ptr<ObsAudioEncoder>, ObsWrapperError> apply_to_output(
    ObsAudioEncoderSetup setup, const ObsOutputOps& output, std::string_view name,
    std::optional<ObsData> settings, std::uint64_t index);

}  // namespace lumbra
