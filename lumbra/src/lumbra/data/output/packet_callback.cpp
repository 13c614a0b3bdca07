#include "lumbra/data/output/packet_callback.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "log.h"
#include "lumbra/utils/obs_call.h"
#include "lumbra/utils/obs_string.h"

namespace lumbra {

namespace {

constexpr std::string_view kTarget = "lumbra::data::output::packet_callback";
constexpr const char* kPacketTapId = "lumbra_packet_tap";

struct PacketCallbackRegistry {
  std::shared_mutex mutex;  // guards handlers
  std::unordered_map<std::uint64_t, std::shared_ptr<const PacketCallback>> handlers;
};

PacketCallbackRegistry& packet_callback_registry() {
  static auto* registry = new PacketCallbackRegistry();  // never destroyed: libobs may still call
  return *registry;
}

std::atomic<std::uint64_t> next_packet_callback_key{1};

std::shared_ptr<const PacketCallback> find_handler(std::uint64_t key) {
  auto& registry = packet_callback_registry();
  std::shared_lock lock(registry.mutex);
  auto found = registry.handlers.find(key);
  return found == registry.handlers.end() ? nullptr : found->second;
}

void forget_handler(std::uint64_t key) {
  std::shared_ptr<const PacketCallback> removed;
  auto& registry = packet_callback_registry();
  std::unique_lock lock(registry.mutex);
  if (auto found = registry.handlers.find(key); found != registry.handlers.end()) {
    removed = std::move(found->second);
    registry.handlers.erase(found);
  }
  lock.unlock();  // the handler's captures go without the registry lock held
}

EncodedPacket copy_packet(const encoder_packet& packet) {
  EncodedPacket copy;
  if (packet.data != nullptr && packet.size > 0) {
    copy.data.assign(packet.data, packet.data + packet.size);
  }
  copy.pts = packet.pts;
  copy.dts = packet.dts;
  copy.timebase_num = packet.timebase_num;
  copy.timebase_den = packet.timebase_den;
  copy.type = static_cast<std::uint32_t>(packet.type);
  copy.keyframe = packet.keyframe;
  copy.dts_usec = packet.dts_usec;
  copy.sys_dts_usec = packet.sys_dts_usec;
  copy.priority = packet.priority;
  copy.drop_priority = packet.drop_priority;
  copy.track_idx = packet.track_idx;
  return copy;
}

// The private data of one tap output.
struct PacketTap {
  PacketTap(std::uint64_t k, obs_output_t* o) : key(k), output(o) {}
  std::uint64_t key;
  obs_output_t* output;  // not owned: libobs owns the output and destroys this data with it
  std::atomic<bool> capturing{false};
};

// The tap's encoded_packet: libobs calls it on its output thread with interleaved packets
// (NULL when an encoder failed; the watched output reports that itself).
void packet_trampoline(void* data, encoder_packet* packet) {
  if (packet == nullptr) return;
  try {
    auto handler = find_handler(static_cast<PacketTap*>(data)->key);
    if (!handler || static_cast<std::uint32_t>(packet->type) >= 2) return;
    EncodedPacket copy = copy_packet(*packet);
    (*handler)(copy, nullptr);
  } catch (...) {
    // A handler's failure ends only its own delivery of this packet.
  }
}

const char* tap_name(void*) {
  return "Lumbra packet tap";
}

void* tap_create(obs_data_t* settings, obs_output_t* output) {
  auto key = static_cast<std::uint64_t>(obs_data_get_int(settings, "key"));
  // Ownership passes to libobs, which hands the pointer back to tap_destroy.
  return std::make_unique<PacketTap>(key, output).release();
}

void tap_destroy(void* data) {
  std::unique_ptr<PacketTap>(static_cast<PacketTap*>(data));
}

// Capture what the watched output's encoders give: video, audio, or both.
std::uint32_t capture_flags(obs_output_t* output) {
  std::uint32_t flags = OBS_OUTPUT_ENCODED;
  if (obs_output_get_video_encoder(output) != nullptr) flags |= OBS_OUTPUT_VIDEO;
  if (obs_output_get_audio_encoder(output, 0) != nullptr) flags |= OBS_OUTPUT_AUDIO;
  return flags;
}

bool tap_start(void* data) {
  auto* tap = static_cast<PacketTap*>(data);
  std::uint32_t flags = capture_flags(tap->output);
  if ((flags & OBS_OUTPUT_AV) == 0) return false;
  if (!obs_output_can_begin_data_capture(tap->output, flags)) return false;
  if (!obs_output_initialize_encoders(tap->output, flags)) return false;
  tap->capturing = true;
  if (!obs_output_begin_data_capture(tap->output, flags)) {
    tap->capturing = false;
    return false;
  }
  return true;
}

// libobs 29 runs an output's stop on obs_output_stop and again when it releases an output
// it still counts as active: only the first run ends the capture.
void tap_stop(void* data, uint64_t) {
  auto* tap = static_cast<PacketTap*>(data);
  if (tap->capturing.exchange(false)) obs_output_end_data_capture(tap->output);
}

// On the OBS thread. libobs forgets registered types at shut-down, so each start-up of
// libobs registers the type again on first use.
void register_tap_type() {
  if (obs_output_get_display_name(kPacketTapId) != nullptr) return;
  obs_output_info info{};
  info.id = kPacketTapId;
  info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_MULTI_TRACK;
  info.get_name = &tap_name;
  info.create = &tap_create;
  info.destroy = &tap_destroy;
  info.start = &tap_start;
  info.stop = &tap_stop;
  info.encoded_packet = &packet_trampoline;
  obs_register_output(&info);
}

void start_packet_tap(obs_output_t* output, obs_output_t* tap) {
  if (obs_output_active(tap)) return;
  obs_output_set_video_encoder(tap, obs_output_get_video_encoder(output));
  for (std::size_t track = 0; track < MAX_AUDIO_MIXES; ++track) {
    obs_output_set_audio_encoder(tap, obs_output_get_audio_encoder(output, track), track);
  }
  if (!obs_output_start(tap)) {
    const char* error = obs_output_get_last_error(tap);
    support::log_event(support::Level::Warn, kTarget,
                       "packet tap did not start: " + (error ? lossy_utf8(error) : "no error"));
  }
}

// On the OBS thread: a new tap for `key`, started at once when `output` is active.
std::expected<obs_output_t*, ObsWrapperError> create_tap(obs_output_t* output, std::uint64_t key) {
  register_tap_type();
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "key", static_cast<long long>(key));
  std::string name = "lumbra-packet-tap-" + std::to_string(key);
  obs_output_t* tap = obs_output_create(kPacketTapId, name.c_str(), settings, nullptr);
  obs_data_release(settings);
  if (tap == nullptr) return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
  if (obs_output_active(output)) start_packet_tap(output, tap);
  return tap;
}

}  // namespace

struct PacketTapWatch {
  ObsRuntime runtime;
  ObsOutputPtr tap;
};

namespace {

// The watched output's "stop", on whichever thread libobs emits it. The tap is stopped on
// the OBS thread, not here: libobs may be in the middle of ending the watched output.
void watched_output_stopped(void* data, calldata_t*) {
  try {
    auto* watch = static_cast<PacketTapWatch*>(data);
    (void)run_on_obs_thread_detached(watch->runtime,
                                     [tap = watch->tap] { stop_packet_taps({tap}); });
  } catch (...) {
    // Out of memory while queueing; the tap stops with its registration instead.
  }
}

// On the OBS thread.
void watch_output(obs_output_t* output, PacketTapWatch* watch, bool connecting) {
  signal_handler_t* handler = obs_output_get_signal_handler(output);
  if (connecting) {
    signal_handler_connect(handler, "stop", &watched_output_stopped, watch);
  } else {
    signal_handler_disconnect(handler, "stop", &watched_output_stopped, watch);
  }
}

}  // namespace

void start_packet_taps(obs_output_t* output, const std::vector<ObsOutputPtr>& taps) {
  for (const auto& tap : taps) start_packet_tap(output, tap.get());
}

void stop_packet_taps(const std::vector<ObsOutputPtr>& taps) {
  for (const auto& tap : taps) {
    if (obs_output_active(tap.get())) obs_output_stop(tap.get());
  }
}

std::expected<PacketCallbackRegistration, ObsWrapperError> register_packet_callback(
    const ObsOutputOps& output, PacketCallback handler) {
  std::uint64_t key = next_packet_callback_key.fetch_add(1);
  {
    auto& registry = packet_callback_registry();
    std::unique_lock lock(registry.mutex);
    registry.handlers.insert_or_assign(key,
                                       std::make_shared<const PacketCallback>(std::move(handler)));
  }
  const ObsRuntime& runtime = output.runtime();
  auto tap = call_on_obs_thread(
      runtime, [watched = output.as_ptr(), key] { return create_tap(watched.get(), key); });
  if (!tap) {
    forget_handler(key);
    return std::unexpected(std::move(tap.error()));
  }
  auto tap_ptr = ObsOutputPtr::adopt(*tap, runtime);
  auto watch = std::make_shared<PacketTapWatch>(PacketTapWatch{runtime, tap_ptr});
  auto watching = call_on_obs_thread(runtime, [watched = output.as_ptr(), watch] {
    watch_output(watched.get(), watch.get(), true);
  });
  if (!watching) {
    forget_handler(key);
    return std::unexpected(std::move(watching.error()));
  }
  {
    std::lock_guard lock(output.packet_taps()->mutex);
    output.packet_taps()->taps.insert_or_assign(key, tap_ptr);
  }
  return PacketCallbackRegistration(runtime, output.as_ptr(), key, std::move(tap_ptr),
                                    output.packet_taps(), std::move(watch));
}

PacketCallbackRegistration::~PacketCallbackRegistration() {
  if (key_ == 0) return;
  forget_handler(key_);
  {
    std::lock_guard lock(taps_->mutex);
    taps_->taps.erase(key_);
  }
  // libobs's disconnect waits for a "stop" callback in flight, so the watch outlives it.
  auto stopped = run_on_obs_thread(runtime_, [output = output_, tap = tap_, watch = watch_] {
    watch_output(output.get(), watch.get(), false);
    stop_packet_taps({tap});
  });
  if (!stopped && std::uncaught_exceptions() == 0) {
    support::log_event(support::Level::Warn, kTarget,
                       "obs_output_remove_packet_callback failed: " +
                           into_invocation_error(std::move(stopped.error())).display());
  }
}

}  // namespace lumbra
