// Encoder setups: an encoder type the context offers, with the settings and hotkey data it
// will be created with. The context lists them (`ObsContext::list_video_encoders`,
// `list_audio_encoders`) or makes one for an id (`video_encoder_setup`,
// `audio_encoder_setup`). The output code creates the encoder from `into_info(name)` and
// sets it on its output. Setups are plain values (move-only for their settings); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra/data/obs_data.h"
#include "lumbra/encoders/encoder_ids.h"
#include "lumbra/runtime.h"

namespace lumbra {

template <typename Id>
class EncoderSetup {
 public:
  EncoderSetup(Id id, ObsRuntime runtime) : id_(std::move(id)), runtime_(std::move(runtime)) {}

  const Id& id() const { return id_; }
  const ObsRuntime& runtime() const { return runtime_; }
  void set_settings(ObsData settings) { settings_ = std::move(settings); }
  void set_hotkey_data(ObsData hotkey_data) { hotkey_data_ = std::move(hotkey_data); }

  // The creation record of this setup's encoder named `name` (settings frozen there).
  ObsObjectInfo into_info(std::string_view name) && {
    return ObsObjectInfo(id_.to_obs_string(), ObsString(name), std::move(settings_),
                         std::move(hotkey_data_));
  }

 private:
  Id id_;
  ObsRuntime runtime_;
  std::optional<ObsData> settings_;
  std::optional<ObsData> hotkey_data_;
};

using ObsVideoEncoderSetup = EncoderSetup<ObsVideoEncoderId>;
using ObsAudioEncoderSetup = EncoderSetup<ObsAudioEncoderId>;

// One setup per id, in list order, ids outside the tables as `Other`; no settings.
template <typename Id>
std::vector<EncoderSetup<Id>> collect_encoder_setups(std::vector<std::string> ids,
                                                     const ObsRuntime& runtime) {
  std::vector<EncoderSetup<Id>> setups;
  setups.reserve(ids.size());
  for (const auto& id : ids) setups.emplace_back(Id::parse(id), runtime);
  return setups;
}

}  // namespace lumbra
