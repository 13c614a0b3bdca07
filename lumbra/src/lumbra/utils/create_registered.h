// The first step of making a source, output, service or encoder from its creation record,
// on the OBS thread.
#pragma once

#include <obs/obs.h>

#include <expected>
#include <optional>

#include "lumbra/data/obs_data.h"
#include "lumbra/error.h"

namespace lumbra {

// On the OBS thread: `create(id, name, settings, hotkey_data)` with the record's id, name and
// settings (NULL when absent). libobs 29 makes a placeholder for a type id nobody
// registered (and only logs), so an id that `display_name` does not know is refused before
// anything is created. NullPointer (no text) then and when libobs makes nothing.
template <typename T, typename Create>
std::expected<T*, ObsWrapperError> create_registered(const ObsObjectInfo& info,
                                                     const char* (*display_name)(const char*),
                                                     obs_data_t* hotkey_data, Create create) {
  if (display_name(info.id.c_str()) == nullptr) {
    return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
  }
  obs_data_t* settings = info.settings ? info.settings->get() : nullptr;
  T* created = create(info.id.c_str(), info.name.c_str(), settings, hotkey_data);
  if (created == nullptr) return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
  return created;
}

}  // namespace lumbra
