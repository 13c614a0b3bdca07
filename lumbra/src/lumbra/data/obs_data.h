// Settings objects: `ObsData`, a libobs settings object being filled, and `ImmutableObsData`,
// the frozen form that sources, outputs, encoders and services keep as settings and hotkey
// data; and `ObsObjectInfo`, the creation record (type id, name, optional settings and
// hotkey data) from which every libobs object is made.
//
// Both settings handles hold the libobs object through the one release guard
// (`_ObsDataDropGuard`): the last holder releases it on the OBS thread. Handles may be made,
// copied and dropped on any thread; the libobs object is touched only on the OBS thread.
#pragma once

#include <obs/obs.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumbra/error.h"
#include "lumbra/release_guard.h"
#include "lumbra/runtime.h"
#include "lumbra/utils/obs_string.h"

namespace lumbra {

struct ObsDataKind {
  using Pointer = obs_data_t*;
  static constexpr std::string_view kGuardName = "_ObsDataDropGuard";
  static constexpr std::string_view kTarget = "lumbra::data";
  static void release(Pointer data) { obs_data_release(data); }
};
using ObsDataPtr = ObsPtr<ObsDataKind>;

class ImmutableObsData;

// A mutable settings object, filled by one thread and then frozen. Move-only: once frozen
// no setter can reach the object.
class ObsData {
 public:
  // `ObsData::new`: an empty settings object (`obs_data_create` on the OBS thread).
  // InvocationError when the OBS thread cannot run the call.
  static std::expected<ObsData, ObsWrapperError> create(const ObsRuntime& runtime);

  ObsData(ObsData&&) noexcept = default;
  ObsData& operator=(ObsData&&) noexcept = default;
  ObsData(const ObsData&) = delete;
  ObsData& operator=(const ObsData&) = delete;

  // Each writes one key on the OBS thread and returns this object, so that a caller can
  // write several keys and stop at the first error. Key and text value lose any NUL characters. The
  // only failure is InvocationError (the OBS thread cannot run the call); libobs refuses nothing.
  using SetResult = std::expected<std::reference_wrapper<ObsData>, ObsWrapperError>;
  SetResult set_string(std::string_view key, std::string_view value);
  SetResult set_int(std::string_view key, std::int64_t value);
  SetResult set_bool(std::string_view key, bool value);

  // Freezes the object: the same libobs object, runtime and guard share, no copy.
  ImmutableObsData into_immutable() &&;

  const ObsRuntime& runtime() const { return runtime_; }
  const ObsDataPtr& as_ptr() const { return ptr_; }

 private:
  ObsData(ObsRuntime runtime, ObsDataPtr ptr)
      : runtime_(std::move(runtime)), ptr_(std::move(ptr)) {}

  ObsRuntime runtime_;
  ObsDataPtr ptr_;
};

// A frozen settings object; copies share the libobs object. The layer never changes its
// contents; it hands the pointer to libobs's create and update calls.
class ImmutableObsData {
 public:
  // `ImmutableObsData::new`: a new, empty object. InvocationError as for ObsData::create.
  static std::expected<ImmutableObsData, ObsWrapperError> create(const ObsRuntime& runtime);
  // Takes over the one reference a libobs get-settings call returned; no libobs call.
  static ImmutableObsData from_raw(obs_data_t* data, ObsRuntime runtime);
  // `given` when there is one, else a new empty object as create makes it.
  static std::expected<ImmutableObsData, ObsWrapperError> given_or_empty(
      std::optional<ImmutableObsData> given, const ObsRuntime& runtime);

  // The object's JSON text (`obs_data_get_json`, on the OBS thread), lossily decoded;
  // NullPointer when libobs gives none, InvocationError when the OBS thread cannot run it.
  std::expected<std::string, ObsWrapperError> json() const;

  const ObsRuntime& runtime() const { return runtime_; }
  const ObsDataPtr& as_ptr() const { return ptr_; }
  obs_data_t* get() const { return ptr_.get(); }

  // ImmutableObsData { runtime: ..., ptr: ... }
  std::string debug() const;

 private:
  friend class ObsData;
  ImmutableObsData(ObsRuntime runtime, ObsDataPtr ptr)
      : runtime_(std::move(runtime)), ptr_(std::move(ptr)) {}

  ObsRuntime runtime_;
  ObsDataPtr ptr_;
};

// The creation record of a libobs source, output, service or encoder. Owns its parts; the
// settings given are frozen when the record is made (no empty object is made for absent
// ones: each consumer decides what absence means). Cannot fail.
struct ObsObjectInfo {
  ObsObjectInfo(ObsString id, ObsString name, std::optional<ObsData> settings = std::nullopt,
                std::optional<ObsData> hotkey_data = std::nullopt);
  ObsObjectInfo(std::string_view id, std::string_view name,
                std::optional<ObsData> settings = std::nullopt,
                std::optional<ObsData> hotkey_data = std::nullopt);

  ObsString id;
  ObsString name;
  std::optional<ImmutableObsData> settings;
  std::optional<ImmutableObsData> hotkey_data;
};

}  // namespace lumbra
