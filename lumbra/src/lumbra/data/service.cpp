/*
 * Creates a libobs service on the OBS thread, adopts the returned reference into an owning pointer
 * and pairs it with the record's id, name and settings. create_service adds a shared copy to the
 * context's services list, and forget_service later searches that list for it. Errors from each
 * step are passed on as they came.
 */
#include "lumbra/data/service.h"

#include <mutex>

#include "lumbra/context.h"
#include "lumbra/utils/create_registered.h"
#include "lumbra/utils/obs_call.h"

namespace lumbra {

std::expected<ObsServiceRef, ObsWrapperError> ObsServiceRef::create(ObsObjectInfo info,
                                                                    ObsRuntime runtime) {
  // info is captured by copy, so its id, name and settings can still be moved out below.
  auto raw = call_on_obs_thread(runtime, [info] {
    return create_registered<obs_service_t>(info, obs_service_get_display_name,
                                            info.hotkey_data ? info.hotkey_data->get() : nullptr,
                                            obs_service_create);
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Adopting takes over the reference obs_service_create returned; if the settings step fails,
  // this handle leaving scope releases it.
  auto service = ObsServicePtr::adopt(*raw, runtime);
  auto settings = ImmutableObsData::given_or_empty(std::move(info.settings), runtime);
  if (!settings) return std::unexpected(std::move(settings.error()));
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
  // The lock is taken only after creation, so the wait for the OBS thread never happens under it.
  std::unique_lock lock(services()->mutex);
  services()->value.push_back(std::make_shared<ObsServiceRef>(*service));
  return service;
}

void ObsContext::forget_service(const ObsServiceRef& service) const {
  // Passes the libobs service pointer, which every copy of this ref shares, to identify the entry.
  forget_entries(*services(), service.as_ptr().get());
}

}  // namespace lumbra
