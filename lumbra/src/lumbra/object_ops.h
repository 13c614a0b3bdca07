// `ObsObjectOps`: the operations every settings-bearing libobs object handle shares
// (sources here, outputs too): its runtime, type id, name, stored settings and hotkey data,
// and the update of its settings. Handles implementing it are cheap to copy and may be used
// from any thread; libobs calls run on the OBS thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "lumbra/data/obs_data.h"
#include "lumbra/error.h"
#include "lumbra/runtime.h"
#include "lumbra/utils/obs_string.h"

namespace lumbra {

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
