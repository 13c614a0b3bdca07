/*
 * Implements the source handle. `create` makes the source on the OBS thread, adopts the raw
 * pointer into a release guard, reads libobs's settings back into a shared `Stored` block, and
 * connects the signal manager last. Copies of a handle share that block, so settings, hotkey data
 * and attached filters look the same through each copy. Every libobs query goes through `call`,
 * which runs a closure holding a copy of the source holder on the OBS thread and waits for its
 * answer. Filters are attached under a mutex, and each gets a guard that detaches it when the
 * guard's last copy goes.
 */
#include "lumbra/sources/source.h"

#include <mutex>
#include <shared_mutex>

#include "lumbra/utils/calldata.h"
#include "lumbra/utils/create_registered.h"
#include "lumbra/utils/obs_call.h"

namespace lumbra {

// Reached only through `stored_`, so a settings replacement or filter attachment made through one
// copy is seen by every copy.
struct ObsSourceRef::Stored {
  Stored(ImmutableObsData s, ImmutableObsData h) : data(std::move(s), std::move(h)) {}

  StoredObjectData data;
  // Guards attached_filters; held across the libobs call of apply_filter so that two
  // attachments of one filter cannot both pass the duplicate check.
  mutable std::mutex filters_mutex;
  // Kept in the order filters were attached; `filters()` hands out copies of this vector.
  std::vector<ObsFilterGuardPair> attached_filters;
};

// Steps run in order: hotkey data, creation, settings read-back, signal set-up. The first failing
// step returns its error. Failures after the source exists drop `source`, whose guard releases it.
std::expected<ObsSourceRef, ObsWrapperError> ObsSourceRef::create(ObsObjectInfo info,
                                                                  ObsRuntime runtime) {
  // A missing hotkey record becomes a new empty object, so `hotkey_data()` of a created source is
  // never null and shows as "{}".
  auto hotkey_data = ImmutableObsData::given_or_empty(std::move(info.hotkey_data), runtime);
  if (!hotkey_data) return std::unexpected(std::move(hotkey_data.error()));
  // `info` and the hotkey object are copied into the closure because it runs on the OBS thread
  // while this thread waits.
  auto raw = call_on_obs_thread(runtime, [info, hotkey = *hotkey_data] {
    return create_registered<obs_source_t>(info, obs_source_get_display_name, hotkey.get(),
                                           obs_source_create);
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  // From here on the libobs reference belongs to the guard, so an early return below releases the
  // source rather than leaking it.
  auto source = ObsSourcePtr::adopt(*raw, runtime);

  // The stored settings are the object libobs holds for the source, not the record given in
  // `info`; the tests compare the two pointers.
  auto settings =
      call_on_obs_thread(runtime, [source] { return obs_source_get_settings(source.get()); });
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto stored = std::make_shared<Stored>(ImmutableObsData::from_raw(*settings, runtime),
                                         std::move(*hotkey_data));

  // Gets its own copy of the source holder, which keeps the source alive for as long as the
  // channels need it.
  auto signals = ObsSourceSignals::create(source, runtime);
  if (!signals) return std::unexpected(std::move(signals.error()));
  return ObsSourceRef(std::move(source), std::move(runtime), std::move(stored), std::move(info.id),
                      std::move(info.name), std::move(*signals));
}

// The closure captures a copy of `source_`, so the source outlives this handle until the queued
// call has run.
template <typename F>
auto ObsSourceRef::call(F&& f) const {
  return call_on_obs_thread(runtime_,
                            [source = source_, f = std::forward<F>(f)] { return f(source.get()); });
}

// A plain copy: the box shares the source holder, `stored_` and the signal manager with this
// handle.
std::unique_ptr<ObsObjectOps> ObsSourceRef::clone_boxed() const {
  return std::make_unique<ObsSourceRef>(*this);
}

std::string ObsSourceRef::debug() const {
  return "ObsSourceRef { signal_manager: " + signal_manager_->debug() + ", id: " + id_.debug() +
         ", name: " + name_.debug() + ", settings: " + settings().debug() +
         ", hotkey_data: " + hotkey_data().debug() +
         ", attached_filters: [..], runtime: " + runtime_.debug() + ", source: " + source_.debug() +
         " }";
}

void ObsSourceRef::replace_settings(ImmutableObsData data) {
  stored_->data.replace_settings(std::move(data));
}

void ObsSourceRef::replace_hotkey_data(ImmutableObsData data) {
  stored_->data.replace_hotkey_data(std::move(data));
}

ImmutableObsData ObsSourceRef::settings() const {
  return stored_->data.settings();
}

ImmutableObsData ObsSourceRef::hotkey_data() const {
  return stored_->data.hotkey_data();
}

// libobs is updated first, and the stored settings are replaced only when that call succeeds, so a
// failed call leaves them as they were. Because `stored_` is shared, every copy reports the new
// settings afterwards.
std::expected<void, ObsWrapperError> ObsSourceRef::update_settings(ObsData data) {
  ImmutableObsData frozen = std::move(data).into_immutable();
  auto updated =
      call([settings = frozen](obs_source_t* s) { obs_source_update(s, settings.get()); });
  if (!updated) return updated;
  replace_settings(std::move(frozen));
  return {};
}

// Returns a copy taken under the lock, so callers can walk it without holding the mutex.
std::vector<ObsFilterGuardPair> ObsSourceRef::filters() const {
  std::lock_guard lock(stored_->filters_mutex);
  return stored_->attached_filters;
}

// The duplicate check compares raw libobs pointers, so two `ObsFilterRef` copies of one filter
// count as the same filter and the second attach fails.
std::expected<void, ObsWrapperError> ObsSourceRef::apply_filter(const ObsFilterRef& filter) {
  std::lock_guard lock(stored_->filters_mutex);
  obs_source_t* filter_source = filter.inner().as_ptr().get();
  for (const auto& attached : stored_->attached_filters) {
    if (attached.filter.inner().as_ptr().get() == filter_source) {
      return std::unexpected(ObsWrapperError::FilterAlreadyApplied());
    }
  }
  const ObsSourcePtr& filter_ptr = filter.inner().as_ptr();
  auto added = call_on_obs_thread(runtime_, [source = source_, filter_ptr] {
    obs_source_filter_add(source.get(), filter_ptr.get());
  });
  // A failed OBS-thread call records nothing, so the filter is not listed as attached.
  if (!added) return added;
  // The guard detaches first, then lets go of both sources (its parent).
  auto both = std::make_shared<std::pair<ObsSourcePtr, ObsSourcePtr>>(source_, filter_ptr);
  // The guard's pointer is the raw (source, filter) pair; releasing it calls
  // `obs_source_filter_remove` with that pair on the OBS thread.
  auto guard = ObsPtr<ObsFilterAttachmentKind>::adopt({source_.get(), filter_source}, runtime_,
                                                      std::move(both));
  // The record shares its guard with every copy made by `filters()`, so the filter stays attached
  // while any such copy lives.
  stored_->attached_filters.push_back(ObsFilterGuardPair{filter, std::move(guard)});
  return {};
}

std::expected<bool, ObsWrapperError> ObsSourceRef::is_invalid() const {
  return call([](obs_source_t* s) { return obs_obj_invalid(s); });
}

std::expected<bool, ObsWrapperError> ObsSourceRef::is_showing() const {
  return call([](obs_source_t* s) { return obs_source_showing(s); });
}

std::expected<bool, ObsWrapperError> ObsSourceRef::is_active() const {
  return call([](obs_source_t* s) { return obs_source_active(s); });
}

// Width and height are read within one OBS-thread call and returned as (width, height).
std::expected<std::pair<std::uint32_t, std::uint32_t>, ObsWrapperError> ObsSourceRef::size() const {
  return call([](obs_source_t* s) {
    return std::pair<std::uint32_t, std::uint32_t>(obs_source_get_width(s),
                                                   obs_source_get_height(s));
  });
}

std::expected<void, ObsWrapperError> ObsSourceRef::set_volume(float volume) const {
  return call([volume](obs_source_t* s) { obs_source_set_volume(s, volume); });
}

std::expected<void, ObsWrapperError> ObsSourceRef::set_muted(bool muted) const {
  return call([muted](obs_source_t* s) { obs_source_set_muted(s, muted); });
}

std::expected<void, ObsWrapperError> ObsSourceRef::set_audio_mixers(std::uint32_t mixers) const {
  return call([mixers](obs_source_t* s) { obs_source_set_audio_mixers(s, mixers); });
}

// libobs hands back its own reference to the settings. The JSON text belongs to that object, so it
// is copied out with `lossy_utf8` before the reference is released.
std::expected<std::string, ObsWrapperError> ObsSourceRef::settings_json() const {
  return call([](obs_source_t* s) -> std::expected<std::string, ObsWrapperError> {
    obs_data_t* settings = obs_source_get_settings(s);
    // No settings object means there is nothing to release, so this returns at once.
    if (settings == nullptr) return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
    const char* json = obs_data_get_json(settings);
    std::expected<std::string, ObsWrapperError> text =
        json ? std::expected<std::string, ObsWrapperError>(lossy_utf8(json))
             : std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
    obs_data_release(settings);
    return text;
  });
}

std::expected<std::string, ObsWrapperError> ObsSourceRef::obs_type_id() const {
  return call([](obs_source_t* s) { return lossy_utf8(obs_source_get_id(s)); });
}

namespace {

// On the OBS thread: the whole hook query, its nested steps running in place.
std::expected<std::optional<ObsHookInfo>, ObsWrapperError> query_hook_info(
    obs_source_t* source, const ObsRuntime& runtime) {
  // A missing procedure is not an error here: a type without "get_hooked" yields an empty
  // optional. Every other failure of the call is passed on unchanged.
  auto data = call_proc_handler(runtime, obs_source_get_proc_handler(source), "get_hooked");
  if (!data) {
    if (data.error().kind() == ObsErrorKind::ProcNotFound) return std::nullopt;
    return std::unexpected(std::move(data.error()));
  }
  ObsHookInfo info;
  // Copies exactly `sizeof(bool)` bytes of the "hooked" item; a false return means the answer has
  // no such item.
  if (!calldata_get_data(data->get(), "hooked", &info.hooked, sizeof info.hooked)) {
    return std::unexpected(ObsWrapperError::Unexpected("get_hooked omitted hooked"));
  }
  // The three text items are read in this order, and the first one that fails ends the query with
  // its error.
  for (auto [key, field] : {std::pair{"title", &info.title}, std::pair{"class", &info.class_name},
                            std::pair{"executable", &info.executable}}) {
    auto text = read_calldata_string(*data, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  return info;
}

}  // namespace

// The whole query runs as one closure on the OBS thread, holding a copy of the source holder until
// it finishes.
std::expected<std::optional<ObsHookInfo>, ObsWrapperError> ObsSourceRef::hook_info() const {
  return call_on_obs_thread(runtime_, [source = source_, runtime = runtime_] {
    return query_hook_info(source.get(), runtime);
  });
}

// A filter is a source underneath, so any error from `ObsSourceRef::create` comes back unchanged.
std::expected<ObsFilterRef, ObsWrapperError> ObsFilterRef::create(ObsObjectInfo info,
                                                                  ObsRuntime runtime) {
  auto source = ObsSourceRef::create(std::move(info), std::move(runtime));
  if (!source) return std::unexpected(std::move(source.error()));
  return ObsFilterRef(std::move(*source));
}

}  // namespace lumbra
