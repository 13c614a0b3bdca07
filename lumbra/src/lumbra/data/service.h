// `ObsServiceRef`: the owned handle of one libobs streaming service (the RTMP server and
// key an output streams to). Copies share the libobs service, released on the OBS thread
// when the last holder goes (copies, the output that uses it, the context's list). Any
// thread; libobs calls run on the OBS thread and the caller waits.
#pragma once

#include <obs/obs.h>

#include <expected>
#include <string>
#include <string_view>

#include "lumbra/data/obs_data.h"
#include "lumbra/error.h"
#include "lumbra/release_guard.h"
#include "lumbra/runtime.h"
#include "lumbra/utils/obs_string.h"

namespace lumbra {

// `_ObsServiceDropGuard`: owns the reference obs_service_create returned.
struct ObsServiceKind {
  using Pointer = obs_service_t*;
  static constexpr std::string_view kGuardName = "_ObsServiceDropGuard";
  static constexpr std::string_view kTarget = "lumbra::data::service";
  static void release(Pointer service) { obs_service_release(service); }
};
using ObsServicePtr = ObsPtr<ObsServiceKind>;

class ObsServiceRef {
 public:
  // `obs_service_create` with the record's id, name, settings and hotkey data (NULL when
  // absent). NullPointer (no text) when the type id is not registered (libobs 29 would
  // make a placeholder) or libobs makes no service; InvocationError when the OBS thread
  // cannot run a step. The stored settings are the record's, else a new empty object.
  static std::expected<ObsServiceRef, ObsWrapperError> create(ObsObjectInfo info,
                                                              ObsRuntime runtime);

  const ObsString& id() const { return id_; }
  const ObsString& name() const { return name_; }
  const ImmutableObsData& settings() const { return settings_; }
  const ObsRuntime& runtime() const { return runtime_; }
  const ObsServicePtr& as_ptr() const { return service_; }

  // ObsServiceRef { id: .., name: .., settings: .., runtime: .., service: .. }
  std::string debug() const;

 private:
  ObsServiceRef(ObsString id, ObsString name, ImmutableObsData settings, ObsRuntime runtime,
                ObsServicePtr service)
      : id_(std::move(id)),
        name_(std::move(name)),
        settings_(std::move(settings)),
        runtime_(std::move(runtime)),
        service_(std::move(service)) {}

  ObsString id_;
  ObsString name_;
  ImmutableObsData settings_;
  ObsRuntime runtime_;
  ObsServicePtr service_;
};

}  // namespace lumbra
