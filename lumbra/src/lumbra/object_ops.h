// `ObsObjectOps`: the operations every settings-bearing libobs object handle shares
// (sources here, outputs too): its runtime, type id, name, stored settings and hotkey data,
// and the update of its settings. Handles implementing it are cheap to copy and may be used
// from any thread; libobs calls run on the OBS thread. `StoredObjectData`: what such a
// handle (and an encoder) stores of its settings and hotkey data.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lumbra/data/obs_data.h"
#include "lumbra/error.h"
#include "lumbra/runtime.h"
#include "lumbra/utils/obs_string.h"

namespace lumbra {

// The settings and hotkey data a handle stores, shared by the handle's copies and read or
// replaced from any thread.
class StoredObjectData {
 public:
  StoredObjectData(ImmutableObsData settings, ImmutableObsData hotkey_data)
      : settings_(std::move(settings)), hotkey_data_(std::move(hotkey_data)) {}

  ImmutableObsData settings() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }
  ImmutableObsData hotkey_data() const {
    std::shared_lock lock(mutex_);
    return hotkey_data_;
  }

  // The previous value is released (on the OBS thread) after the lock is let go.
  void replace_settings(ImmutableObsData data) {
    std::unique_lock lock(mutex_);
    std::swap(settings_, data);
    lock.unlock();
  }
  void replace_hotkey_data(ImmutableObsData data) {
    std::unique_lock lock(mutex_);
    std::swap(hotkey_data_, data);
    lock.unlock();
  }

 private:
  mutable std::shared_mutex mutex_;
  ImmutableObsData settings_;     // guarded by mutex_
  ImmutableObsData hotkey_data_;  // guarded by mutex_
};

class ObsObjectOps {
 public:
  virtual ~ObsObjectOps() = default;

  // A copy of the handle that shares the libobs object and its stored state.
  virtual std::unique_ptr<ObsObjectOps> clone_boxed() const = 0;
  // The handle's diagnostic form: type name and fields.
  virtual std::string debug() const = 0;

  // Replace what the handle stores (no libobs call); seen through every copy.
  virtual void replace_settings(ImmutableObsData data) = 0;
  virtual void replace_hotkey_data(ImmutableObsData data) = 0;

  virtual const ObsRuntime& runtime() const = 0;
  virtual ImmutableObsData settings() const = 0;
  virtual ImmutableObsData hotkey_data() const = 0;
  virtual ObsString id() const = 0;
  virtual ObsString name() const = 0;

  // Hands `data` to libobs's update on the OBS thread and stores it (frozen) as the
  // settings; nothing is read back. InvocationError when the OBS thread cannot run it.
  virtual std::expected<void, ObsWrapperError> update_settings(ObsData data) = 0;
};

}  // namespace lumbra
