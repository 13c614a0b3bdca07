/*
 * Delivers libobs's rendered frames to registered callbacks. Registration installs one shared
 * trampoline with libobs on the OBS thread under a fresh key, then records a slot for that key in
 * a process-wide registry. On libobs's video thread the trampoline looks the key up, applies the
 * divisor, stop flag and plane checks, copies plane 0 into an owned frame and calls the callback
 * outside the registry lock. Dropping a registration erases its slot, then removes the trampoline
 * from libobs.
 */
#include "lumbra/data/video/raw_callback.h"

#include <obs/obs.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "log.h"

namespace lumbra {

namespace {

constexpr std::string_view kTarget = "lumbra::data::video::raw_callback";

// The registry's entry, shared between the registry and a delivery in progress.
struct RawVideoCallbackSlot {
  // Called only on libobs's video thread, which delivers frames one at a time.
  RawVideoCallback callback;
  RawVideoStopFlag stop_flag;
  std::uint32_t width;
  std::uint32_t height;
  RawVideoFormat format;
  std::uint32_t frame_rate_divisor;
  std::atomic<std::uint64_t> frames_seen{0};  // frames libobs delivered for this key
};

struct RawVideoRegistry {
  std::shared_mutex mutex;  // guards slots
  std::unordered_map<std::uint64_t, std::shared_ptr<RawVideoCallbackSlot>> slots;
};

// A leaked pointer behind a function-local static: initialised once, thread-safely, on first use.
RawVideoRegistry& raw_video_callback_registry() {
  static auto* registry = new RawVideoRegistry();  // never destroyed: libobs may still call
  return *registry;
}

// Starts at 1 because a registration with key 0 counts as moved from and does nothing on drop.
std::atomic<std::uint64_t> next_raw_video_callback_key{1};

thread_local bool in_callback = false;

// The key travels to libobs as the callback's opaque pointer; raw_video_trampoline turns it back
// into the integer.
void* key_param(std::uint64_t key) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(key));
}

std::shared_ptr<RawVideoCallbackSlot> find_slot(std::uint64_t key) {
  auto& registry = raw_video_callback_registry();
  std::shared_lock lock(registry.mutex);
  auto found = registry.slots.find(key);
  // Returning a shared_ptr copy keeps the slot alive for the rest of a delivery even if its
  // registration erases it meanwhile.
  return found == registry.slots.end() ? nullptr : found->second;
}

// A frame is copied only when the registrant still wants it and libobs handed a plane 0
// that holds width * 4 bytes per row.
bool wants_frame(RawVideoCallbackSlot& slot, const video_data& frame) {
  // fetch_add returns the count before this frame, so every frame is counted, skipped ones
  // included. With divisor 3, counts 0, 3 and 6 pass and 1, 2, 4 and 5 are dropped.
  std::uint64_t seen = slot.frames_seen.fetch_add(1);
  if (seen % slot.frame_rate_divisor != 0) return false;
  if (slot.stop_flag && slot.stop_flag->load()) return false;
  if (frame.data[0] == nullptr) return false;
  // Refusing widths from 2^30 up keeps width * 4 inside 32 bits: 2^30 * 4 would wrap to 0 and let
  // any linesize pass.
  if (slot.width >= (1u << 30) || frame.linesize[0] < slot.width * 4) return false;
  return static_cast<std::uint64_t>(frame.linesize[0]) * slot.height != 0;
}

void deliver(std::uint64_t key, const video_data& frame) {
  std::shared_ptr<RawVideoCallbackSlot> slot = find_slot(key);
  if (!slot || !wants_frame(*slot, frame)) return;
  // Rows are copied with their padding: a 64x36 BGRA frame with linesize 256 copies 256 * 36 =
  // 9216 bytes.
  std::size_t size = static_cast<std::size_t>(frame.linesize[0]) * slot->height;
  RawVideoFrame owned;
  owned.data.assign(frame.data[0], frame.data[0] + size);
  owned.timestamp = frame.timestamp;
  owned.width = slot->width;
  owned.height = slot->height;
  owned.linesize = frame.linesize[0];
  owned.format = slot->format;
  slot->callback(std::move(owned));
}

// libobs calls this on its video thread with the registration's key as `param`.
void raw_video_trampoline(void* param, video_data* frame) {
  // Set before the lookup so anything the callback calls, such as registration or dropping a
  // registration, sees it.
  in_callback = true;
  try {
    if (frame != nullptr) deliver(reinterpret_cast<uintptr_t>(param), *frame);
  } catch (...) {
    // The frame is lost but the slot stays, so later frames still reach the callback.
    support::log_event(support::Level::Warn, kTarget,
                       "raw video callback panicked; panic contained at FFI boundary");
  }
  in_callback = false;
}

struct InstalledSize {
  std::uint32_t width;
  std::uint32_t height;
};

// On the OBS thread.
std::expected<InstalledSize, ObsWrapperError> install_raw_video_callback(
    std::uint64_t key, const RawVideoCallbackOptions& options) {
  obs_video_info info{};
  if (!obs_get_video_info(&info)) {
    return std::unexpected(ObsWrapperError::InvalidOperation(
        "video pipeline is not initialized (obs_reset_video has not run)"));
  }
  if (info.output_width == 0 || info.output_height == 0) {
    return std::unexpected(
        ObsWrapperError::InvalidOperation("video pipeline reports zero output size"));
  }
  InstalledSize size{info.output_width, info.output_height};
  if (options.scale) size = {options.scale->width, options.scale->height};
  video_scale_info conversion{};
  conversion.format = static_cast<video_format>(raw_video_format_to_libobs(options.format));
  conversion.width = size.width;
  conversion.height = size.height;
  conversion.range = VIDEO_RANGE_DEFAULT;
  conversion.colorspace = VIDEO_CS_DEFAULT;
  // Every registration installs the same function; only the key parameter tells them apart.
  obs_add_raw_video_callback(&conversion, &raw_video_trampoline, key_param(key));
  return size;
}

void warn_removal_failed(const ObsWrapperError& error) {
  // Stays silent while an exception is unwinding, as when a registration is destroyed during stack
  // unwinding.
  if (std::uncaught_exceptions() != 0) return;
  support::log_event(support::Level::Warn, kTarget,
                     "obs_remove_raw_video_callback failed: " + error.display());
}

}  // namespace

int raw_video_format_to_libobs(RawVideoFormat format) {
  // XOR with 7 maps Bgra (0) to 7 and Rgba (1) to 6.
  return 7 ^ static_cast<int>(format);
}

bool in_raw_video_callback() {
  return in_callback;
}

std::expected<RawVideoCallbackRegistration, ObsWrapperError> register_raw_video_callback(
    const ObsRuntime& runtime, RawVideoCallbackOptions options, RawVideoStopFlag stop_flag,
    RawVideoCallback callback) {
  // These checks run before a key is taken, so a refused request consumes none.
  if (in_raw_video_callback()) {
    return std::unexpected(ObsWrapperError::InvalidOperation(
        "cannot register a raw video callback from inside a raw video callback"));
  }
  if (options.frame_rate_divisor == 0) {
    return std::unexpected(
        ObsWrapperError::InvalidOperation("frame_rate_divisor must be at least 1"));
  }
  if (options.scale && (options.scale->width == 0 || options.scale->height == 0)) {
    return std::unexpected(
        ObsWrapperError::InvalidOperation("requested scale dimensions must be non-zero"));
  }
  std::uint64_t key = next_raw_video_callback_key.fetch_add(1);
  auto installed = run_on_obs_thread(
      runtime, [key, options] { return install_raw_video_callback(key, options); });
  // The outer error means the OBS thread could not run the task; the inner one is installation's
  // own.
  if (!installed) return std::unexpected(into_invocation_error(std::move(installed.error())));
  if (!*installed) return std::unexpected(std::move(installed->error()));

  auto slot = std::make_shared<RawVideoCallbackSlot>();
  slot->callback = std::move(callback);
  slot->stop_flag = std::move(stop_flag);
  slot->width = (*installed)->width;
  slot->height = (*installed)->height;
  slot->format = options.format;
  slot->frame_rate_divisor = options.frame_rate_divisor;
  // Frames libobs delivers before this insertion find no slot and are skipped.
  auto& registry = raw_video_callback_registry();
  {
    std::unique_lock lock(registry.mutex);
    registry.slots.insert_or_assign(key, std::move(slot));
  }
  return RawVideoCallbackRegistration(runtime, key);
}

RawVideoCallbackRegistration::~RawVideoCallbackRegistration() {
  if (key_ == 0) return;
  std::shared_ptr<RawVideoCallbackSlot> removed;
  {
    auto& registry = raw_video_callback_registry();
    std::unique_lock lock(registry.mutex);
    if (auto found = registry.slots.find(key_); found != registry.slots.end()) {
      removed = std::move(found->second);
      // Erasing under the unique lock waits for any lookup that holds the shared lock.
      registry.slots.erase(found);
    }
  }
  // The slot (with the callback's captures) goes without the registry lock held.
  removed.reset();
  // The key is copied into the task, which may run after this object is gone when it is queued
  // detached.
  auto remove = [key = key_] {
    obs_remove_raw_video_callback(&raw_video_trampoline, key_param(key));
  };
  // Inside a callback libobs's video thread holds its callback list: waiting for the OBS
  // thread to change that list would wait for ourselves.
  if (in_raw_video_callback()) {
    if (auto queued = run_on_obs_thread_detached(runtime_, remove); !queued) {
      warn_removal_failed(queued.error());
    }
  } else if (auto ran = run_on_obs_thread(runtime_, remove); !ran) {
    warn_removal_failed(into_invocation_error(std::move(ran.error())));
  }
}

}  // namespace lumbra
