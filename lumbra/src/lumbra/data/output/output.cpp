/*
 * Creates and manages the handle of one libobs output, doing each libobs step on the OBS thread
 * through call_on_obs_thread. Creation makes the output, reads its settings back, defaults the
 * hotkey data and connects the signals, and it stops at the first failing step. Every ObsOutputRef
 * copy shares the service slot, encoder slots, packet taps, stored settings and signal manager
 * through shared_ptr, so a change made through one copy is seen by all. set_service and
 * update_settings first refuse an active output, then call libobs, and change the shared state
 * only after the dispatch succeeded. ObsContext::create_output keeps one more shared copy in the
 * context's outputs list.
 */
#include "lumbra/data/output/output.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lumbra/context.h"
#include "lumbra/utils/create_registered.h"
#include "lumbra/utils/obs_call.h"

namespace lumbra {

// Reached through a shared_ptr, so all copies of one output see the same bound service. The
// shared_mutex lets readers such as current_service and debug run together.
struct ObsOutputRef::ServiceSlot {
  mutable std::shared_mutex mutex;
  std::optional<ObsServiceRef> service;  // guarded by mutex
};

ObsOutputRef::ObsOutputRef(std::shared_ptr<ObsOutputSignals> signals,
                           std::shared_ptr<StoredObjectData> stored, ObsString id, ObsString name,
                           ObsRuntime runtime, ObsOutputPtr output)
    : service_(std::make_shared<ServiceSlot>()),
      output_(std::move(output)),
      runtime_(std::move(runtime)),
      name_(std::move(name)),
      id_(std::move(id)),
      packet_taps_(std::make_shared<PacketTaps>()),
      audio_encoders_(std::make_shared<AudioEncoderMap>()),
      video_encoder_(std::make_shared<VideoEncoderSlot>()),
      stored_(std::move(stored)),
      signal_manager_(std::move(signals)) {}

std::expected<ObsOutputRef, ObsWrapperError> ObsOutputRef::create(ObsObjectInfo info,
                                                                  ObsRuntime runtime) {
  // The lambda takes its own copy of info, because info.id, info.name and info.hotkey_data are
  // moved out later in this function.
  auto raw = call_on_obs_thread(runtime, [info] {
    return create_registered<obs_output_t>(info, obs_output_get_display_name,
                                           info.hotkey_data ? info.hotkey_data->get() : nullptr,
                                           obs_output_create);
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The output is adopted right away, so any later failure here drops its only handle when output
  // goes out of scope.
  auto output = ObsOutputPtr::adopt(*raw, runtime);

  auto settings =
      call_on_obs_thread(runtime, [output]() -> std::expected<obs_data_t*, ObsWrapperError> {
        // obs_output_get_settings returns a reference that from_raw takes over below. A NULL
        // result ends creation with NullPointer.
        obs_data_t* settings = obs_output_get_settings(output.get());
        if (settings == nullptr) return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
        return settings;
      });
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto stored_settings = ImmutableObsData::from_raw(*settings, runtime);

  // libobs never sees this default: it only answers hotkey_data() for an output made
  // without hotkey data.
  auto hotkey_data = ImmutableObsData::given_or_empty(std::move(info.hotkey_data), runtime);
  if (!hotkey_data) return std::unexpected(std::move(hotkey_data.error()));
  // Settings and hotkey data live in one StoredObjectData that every copy shares.
  auto stored =
      std::make_shared<StoredObjectData>(std::move(stored_settings), std::move(*hotkey_data));

  // Signals are connected last. If connecting fails, the handles made so far are dropped with the
  // function's locals.
  auto signals = ObsOutputSignals::create(output, runtime);
  if (!signals) return std::unexpected(std::move(signals.error()));
  return ObsOutputRef(std::move(*signals), std::move(stored), std::move(info.id),
                      std::move(info.name), std::move(runtime), std::move(output));
}

std::expected<void, ObsWrapperError> ObsOutputRef::set_service(const ObsServiceRef& service) const {
  // A failed is_active is returned as it is. An active output gets OutputAlreadyActive before
  // libobs is touched.
  auto active = is_active();
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) return std::unexpected(ObsWrapperError::OutputAlreadyActive());
  auto set = call_on_obs_thread(runtime_, [output = output_, service = service.as_ptr()] {
    obs_output_set_service(output.get(), service.get());
  });
  // When the OBS thread cannot run the call, the stored service stays as it was.
  if (!set) return set;
  // The new service is copied before the lock is taken and swapped in under the exclusive lock.
  // After the swap, previous holds the old service.
  std::optional<ObsServiceRef> previous = service;
  std::unique_lock lock(service_->mutex);
  std::swap(service_->service, previous);
  lock.unlock();  // the previous service is released without the lock
  return {};
}

std::optional<ObsServiceRef> ObsOutputRef::current_service() const {
  std::shared_lock lock(service_->mutex);
  // The copy is made under the shared lock, so the caller keeps its own reference after the lock
  // is released.
  return service_->service;
}

std::unique_ptr<ObsObjectOps> ObsOutputRef::clone_boxed() const {
  // The clone shares the output pointer and all of the shared_ptr state with this handle.
  return std::make_unique<ObsOutputRef>(*this);
}

std::string ObsOutputRef::debug() const {
  auto video = current_video_encoder();
  std::size_t audio_count;
  {
    // The audio map's lock is held only while its size is read. The video encoder and the service
    // are read through their own accessors.
    std::shared_lock lock(audio_encoders_->mutex);
    audio_count = audio_encoders_->encoders.size();
  }
  auto service = current_service();
  return "ObsOutputRef { signal_manager: " + signal_manager_->debug() +
         ", settings: " + settings().debug() + ", hotkey_data: " + hotkey_data().debug() +
         ", curr_video_encoder: " + (video ? "Some(" + video->name().debug() + ")" : "None") +
         ", audio_encoders: " + std::to_string(audio_count) + " tracks, id: " + id_.debug() +
         ", name: " + name_.debug() + ", runtime: " + runtime_.debug() +
         ", output: " + output_.debug() +
         ", current_service: " + (service ? "Some(" + service->debug() + ")" : "None") + " }";
}

void ObsOutputRef::replace_settings(ImmutableObsData data) {
  stored_->replace_settings(std::move(data));
}

void ObsOutputRef::replace_hotkey_data(ImmutableObsData data) {
  stored_->replace_hotkey_data(std::move(data));
}

ImmutableObsData ObsOutputRef::settings() const {
  return stored_->settings();
}

ImmutableObsData ObsOutputRef::hotkey_data() const {
  return stored_->hotkey_data();
}

std::expected<void, ObsWrapperError> ObsOutputRef::update_settings(ObsData data) {
  auto active = is_active();
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) return std::unexpected(ObsWrapperError::OutputAlreadyActive());
  // The data is frozen before the call, so the object passed to obs_output_update is the same one
  // that becomes the stored settings.
  ImmutableObsData frozen = std::move(data).into_immutable();
  auto updated = call_on_obs_thread(runtime_, [output = output_, settings = frozen] {
    obs_output_update(output.get(), settings.get());
  });
  // When the dispatch fails, the stored settings are left unchanged.
  if (!updated) return updated;
  replace_settings(std::move(frozen));
  return {};
}

std::expected<ObsOutputRef, ObsWrapperError> ObsContext::create_output(ObsObjectInfo info) const {
  auto output = ObsOutputRef::create(std::move(info), runtime());
  if (!output) return std::unexpected(std::move(output.error()));
  // The list gets its own shared copy under the outputs mutex, and the caller gets the handle.
  // Both share the same state.
  std::unique_lock lock(outputs()->mutex);
  outputs()->value.push_back(std::make_shared<ObsOutputRef>(*output));
  return output;
}

void ObsContext::forget_output(const ObsOutputOps& output) const {
  // Entries are matched by the raw libobs output pointer.
  forget_entries(*outputs(), output.as_ptr().get());
}

}  // namespace lumbra
