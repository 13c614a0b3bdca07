// Raw video callbacks: libobs's rendered frames, converted to BGRA or RGBA at a chosen size,
// handed to callbacks of our own as owned `RawVideoFrame`s.
//
// One C function, `raw_video_trampoline`, is registered with libobs per registration, with
// the registration's key as its parameter; a process-wide registry maps the key to the
// callback. libobs 29 has no frame-rate divisor of its own (no obs_add_raw_video_callback2),
// so a divisor above 1 is applied here by delivering every n-th frame libobs renders.
//
// Threads: registration and the drop of a registration run on any thread but the OBS thread
// and wait for it; callbacks run on libobs's video thread, never under a lock of ours, with
// `in_raw_video_callback()` true.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumbra/error.h"
#include "lumbra/runtime.h"

namespace lumbra {

// Pixel format of delivered frames; 4 bytes per pixel either way.
enum class RawVideoFormat : std::uint8_t { Bgra = 0, Rgba = 1 };

// libobs's video_format for `format` (BGRA 7, RGBA 6).
int raw_video_format_to_libobs(RawVideoFormat format);

struct RawVideoScale {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct RawVideoCallbackOptions {
  // Size of the delivered frames; absent: libobs's output size at registration.
  std::optional<RawVideoScale> scale;
  // 1 delivers every frame, n every n-th.
  std::uint32_t frame_rate_divisor = 1;
  RawVideoFormat format = RawVideoFormat::Bgra;
};

// One frame, owned by the callback it is handed to.
struct RawVideoFrame {
  std::vector<std::uint8_t> data;  // plane 0: linesize * height bytes, rows with their padding
  std::uint64_t timestamp = 0;     // libobs's frame timestamp, nanoseconds
  std::uint32_t width = 0;         // the registration's size
  std::uint32_t height = 0;
  std::uint32_t linesize = 0;  // bytes per row in data, at least width * 4
  RawVideoFormat format = RawVideoFormat::Bgra;
};

// Called on libobs's video thread, one frame at a time. Must not block: libobs renders the
// next frame only after every callback has returned.
using RawVideoCallback = std::move_only_function<void(RawVideoFrame)>;

// Set by the registrant when it wants no more frames: later frames are skipped before any
// copy is made, though the registration still exists.
using RawVideoStopFlag = std::shared_ptr<std::atomic<bool>>;

// True exactly while a raw-video callback runs on the calling thread.
bool in_raw_video_callback();

// Owns one registration; dropping it ends the delivery. Move-only.
class RawVideoCallbackRegistration {
 public:
  RawVideoCallbackRegistration(ObsRuntime runtime, std::uint64_t key)
      : runtime_(std::move(runtime)), key_(key) {}
  RawVideoCallbackRegistration(RawVideoCallbackRegistration&& other) noexcept
      : runtime_(other.runtime_), key_(std::exchange(other.key_, 0)) {}
  RawVideoCallbackRegistration& operator=(RawVideoCallbackRegistration&&) = delete;
  RawVideoCallbackRegistration(const RawVideoCallbackRegistration&) = delete;

  // Removes the callback from the registry (no frame reaches it afterwards), then from
  // libobs on the OBS thread: waiting for that, except inside a raw-video callback, where
  // it is queued without waiting. A failure is logged at WARN
  // "obs_remove_raw_video_callback failed: ..." and otherwise ignored.
  ~RawVideoCallbackRegistration();

  std::uint64_t key() const { return key_; }

 private:
  ObsRuntime runtime_;
  std::uint64_t key_;  // 0 once moved from
};

// Registers `callback` for frames of `options`. InvalidOperation, before anything is
// installed:
//   "cannot register a raw video callback from inside a raw video callback"
//   "frame_rate_divisor must be at least 1"
//   "requested scale dimensions must be non-zero"
//   "video pipeline is not initialized (obs_reset_video has not run)"
//   "video pipeline reports zero output size"
// and InvocationError when the OBS thread cannot run the installation. Keys come from a
// process-wide counter starting at 1; one is used up by every attempt that passes the
// first three checks. Blocks until libobs has the callback.
std::expected<RawVideoCallbackRegistration, ObsWrapperError> register_raw_video_callback(
    const ObsRuntime& runtime, RawVideoCallbackOptions options, RawVideoStopFlag stop_flag,
    RawVideoCallback callback);

}  // namespace lumbra
