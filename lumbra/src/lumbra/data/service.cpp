#include "lumbra/data/service.h"

#include <mutex>

#include "lumbra/context.h"
#include "lumbra/utils/obs_call.h"

namespace lumbra {

namespace {

// On the OBS thread. libobs 29 makes a placeholder service for a type id nobody registered
// (and only logs), so an unregistered id is refused before creating anything.
std::expected<obs_service_t*, ObsWrapperError> create_service_raw(const ObsObjectInfo& info) {
  if (obs_service_get_display_name(info.id.c_str()) == nullptr) {
    return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
  }
  obs_service_t* service = obs_service_create(info.id.c_str(), info.name.c_str(),
                                              info.settings ? info.settings->get() : nullptr,
                                              info.hotkey_data ? info.hotkey_data->get() : nullptr);
  if (service == nullptr) return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
  return service;
}

}  // namespace

std::expected<ObsServiceRef, ObsWrapperError> ObsServiceRef::create(ObsObjectInfo info,
                                                                    ObsRuntime runtime) {
  auto raw = call_on_obs_thread(runtime, [&info] { return create_service_raw(info); });
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto service = ObsServicePtr::adopt(*raw, runtime);
  std::optional<ImmutableObsData> settings = std::move(info.settings);
  if (!settings) {
    auto empty = ImmutableObsData::create(runtime);
    if (!empty) return std::unexpected(std::move(empty.error()));
    settings = std::move(*empty);
  }
  return ObsServiceRef(std::move(info.id), std::move(info.name), std::move(*settings),
                       std::move(runtime), std::move(service));
}

std::string ObsServiceRef::debug() const {
  return "ObsServiceRef { id: " + id_.debug() + ", name: " + name_.debug() +
         ", settings: " + settings_.debug() + ", runtime: " + runtime_.debug() +
         ", service: " + service_.debug() + " }";
}

std::expected<ObsServiceRef, ObsWrapperError> ObsContext::create_service(ObsObjectInfo info) const {
  auto service = ObsServiceRef::create(std::move(info), runtime());
  if (!service) return std::unexpected(std::move(service.error()));
  std::unique_lock lock(services()->mutex);
  services()->value.push_back(std::make_shared<ObsServiceRef>(*service));
  return service;
}

}  // namespace lumbra
