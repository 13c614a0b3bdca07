/*
 * Builds and fills libobs settings objects, running each libobs call on the OBS thread through
 * call_on_obs_thread and returning a failed dispatch as the error. create_data makes the raw
 * object and hands its one reference to an ObsDataPtr. ObsData and ImmutableObsData both pair that
 * pointer with the runtime that releases it. The setters share set_value, which captures a copy of
 * the pointer handle and returns the same ObsData so calls can be chained. into_immutable moves
 * the runtime and pointer into the frozen form, and ObsObjectInfo freezes any settings it is given
 * when it is built.
 */
#include "lumbra/data/obs_data.h"

#include <utility>

#include "lumbra/context.h"
#include "lumbra/utils/obs_call.h"

namespace lumbra {
namespace {

// A dispatch failure comes back as the error. On success the raw pointer is adopted without an
// extra reference, so the last holder of the handle releases it.
std::expected<ObsDataPtr, ObsWrapperError> create_data(const ObsRuntime& runtime) {
  auto data = call_on_obs_thread(runtime, [] { return obs_data_create(); });
  if (!data) return std::unexpected(std::move(data.error()));
  return ObsDataPtr::adopt(*data, runtime);
}

// Set takes the raw obs_data_t*. It is moved into the lambda with a copy of the pointer handle, so
// the libobs object stays referenced while the call runs. Self is returned only when the dispatch
// succeeded.
template <typename Set>
ObsData::SetResult set_value(ObsData& self, Set set) {
  auto done = call_on_obs_thread(self.runtime(),
                                 [ptr = self.as_ptr(), set = std::move(set)] { set(ptr.get()); });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::ref(self);
}

// An absent object stays absent; no empty settings object is made here.
std::optional<ImmutableObsData> freeze(std::optional<ObsData> data) {
  if (!data) return std::nullopt;
  return std::move(*data).into_immutable();
}

}  // namespace

std::expected<ObsData, ObsWrapperError> ObsData::create(const ObsRuntime& runtime) {
  auto ptr = create_data(runtime);
  if (!ptr) return std::unexpected(std::move(ptr.error()));
  return ObsData(runtime, std::move(*ptr));
}

ObsData::SetResult ObsData::set_string(std::string_view key, std::string_view value) {
  // Key and value become ObsString values captured by copy, so the lambda owns its text. The
  // conversion drops NUL characters: the test turns key "a\0b" into "ab".
  return set_value(*this, [key = ObsString(key), value = ObsString(value)](obs_data_t* data) {
    obs_data_set_string(data, key.c_str(), value.c_str());
  });
}

ObsData::SetResult ObsData::set_int(std::string_view key, std::int64_t value) {
  return set_value(*this, [key = ObsString(key), value](obs_data_t* data) {
    obs_data_set_int(data, key.c_str(), value);
  });
}

ObsData::SetResult ObsData::set_bool(std::string_view key, bool value) {
  return set_value(*this, [key = ObsString(key), value](obs_data_t* data) {
    obs_data_set_bool(data, key.c_str(), value);
  });
}

// Rvalue-only, so callers must std::move the ObsData. Its runtime and pointer move into the frozen
// value, and no new libobs object is made.
ImmutableObsData ObsData::into_immutable() && {
  return ImmutableObsData(std::move(runtime_), std::move(ptr_));
}

std::expected<ImmutableObsData, ObsWrapperError> ImmutableObsData::create(
    const ObsRuntime& runtime) {
  auto ptr = create_data(runtime);
  if (!ptr) return std::unexpected(std::move(ptr.error()));
  return ImmutableObsData(runtime, std::move(*ptr));
}

std::expected<ImmutableObsData, ObsWrapperError> ImmutableObsData::given_or_empty(
    std::optional<ImmutableObsData> given, const ObsRuntime& runtime) {
  // A given object is returned as it is. Only an absent one leads to a libobs create, so failure
  // can come only from create.
  if (given) return std::move(*given);
  return create(runtime);
}

// The pointer is adopted without an addref, so this wrapper releases the caller's reference. The
// caller must not release that reference itself as well.
ImmutableObsData ImmutableObsData::from_raw(obs_data_t* data, ObsRuntime runtime) {
  auto ptr = ObsDataPtr::adopt(data, runtime);
  return ImmutableObsData(std::move(runtime), std::move(ptr));
}

// The lambda holds its own copy of the pointer handle. A NULL JSON result becomes NullPointer with
// no text.
std::expected<std::string, ObsWrapperError> ImmutableObsData::json() const {
  return call_on_obs_thread(runtime_,
                            [ptr = ptr_]() -> std::expected<std::string, ObsWrapperError> {
                              const char* json = obs_data_get_json(ptr.get());
                              if (json == nullptr)
                                return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
                              return lossy_utf8(json);
                            });
}

std::string ImmutableObsData::debug() const {
  return "ImmutableObsData { runtime: " + runtime_.debug() + ", ptr: " + ptr_.debug() + " }";
}

std::expected<ObsData, ObsWrapperError> ObsContext::new_data() const {
  return ObsData::create(runtime());
}

// Settings and hotkey data are frozen in place, so the record holds the very libobs objects it was
// given rather than copies.
ObsObjectInfo::ObsObjectInfo(ObsString id, ObsString name, std::optional<ObsData> settings,
                             std::optional<ObsData> hotkey_data)
    : id(std::move(id)),
      name(std::move(name)),
      settings(freeze(std::move(settings))),
      hotkey_data(freeze(std::move(hotkey_data))) {}

ObsObjectInfo::ObsObjectInfo(std::string_view id, std::string_view name,
                             std::optional<ObsData> settings, std::optional<ObsData> hotkey_data)
    : ObsObjectInfo(ObsString(id), ObsString(name), std::move(settings), std::move(hotkey_data)) {}

}  // namespace lumbra
