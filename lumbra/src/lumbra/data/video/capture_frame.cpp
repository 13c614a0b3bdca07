// ObsContext::capture_frame: one frame through a raw-video registration that lives exactly
// as long as the wait.
#include <chrono>

#include "lumbra/context.h"
#include "lumbra/data/video/raw_callback.h"
#include "support/channel.h"

namespace lumbra {

namespace {

using Clock = std::chrono::steady_clock;

// The frame channel's receiving end waits until `timeout` from now; a deadline beyond the
// clock's range means no limit.
std::expected<RawVideoFrame, support::RecvError> wait_for_frame(
    support::Receiver<RawVideoFrame>& frames, FrameCaptureWait timeout) {
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() -
                                                                    Clock::now());
  if (timeout.count() >= static_cast<std::uint64_t>(room.count())) {
    auto frame = frames.recv();
    if (!frame) return std::unexpected(support::RecvError::Closed);
    return std::move(*frame);
  }
  return frames.recv_for(std::chrono::milliseconds(static_cast<std::int64_t>(timeout.count())));
}

}  // namespace

std::expected<RawVideoFrame, ObsWrapperError> ObsContext::capture_frame(
    RawVideoCallbackOptions options, FrameCaptureWait timeout) const {
  if (runtime_.is_obs_thread() || in_raw_video_callback()) {
    return std::unexpected(ObsWrapperError::InvalidOperation(
        "capture_frame must not be called on the OBS runtime thread or from inside a raw video "
        "callback"));
  }
  auto [sender, receiver] = support::bounded<RawVideoFrame>(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // `capture_frame_callback`: only the first frame passes the exchange; libobs's video
  // thread never waits on the slot.
  RawVideoCallback capture_frame_callback = [sender = std::move(sender),
                                             done](RawVideoFrame frame) {
    if (done->exchange(true)) return;
    (void)sender.try_send(std::move(frame));
  };
  auto registration =
      register_raw_video_callback(runtime_, options, done, std::move(capture_frame_callback));
  if (!registration) return std::unexpected(std::move(registration.error()));
  auto frame = wait_for_frame(receiver, timeout);
  // The registration goes before the frame is returned; a frame that arrives meanwhile is
  // discarded with the receiver.
  { auto ended = std::move(*registration); }
  if (frame) return std::move(*frame);
  if (frame.error() == support::RecvError::Closed) {
    return std::unexpected(
        ObsWrapperError::Unexpected("raw video capture channel closed before a frame arrived"));
  }
  return std::unexpected(ObsWrapperError::FrameCaptureTimeout());
}

}  // namespace lumbra
