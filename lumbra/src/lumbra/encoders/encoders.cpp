/*
 * Creates libobs encoders and lists the encoder types libobs offers. Both video and audio creation
 * go through `create_encoder`. It makes the encoder on the OBS thread, takes ownership of it at
 * once, then gathers the hotkey data and the settings libobs holds into a `Created` record, which
 * the `ObsEncoder` constructor consumes. The listing walks libobs's encoder type index on the OBS
 * thread, filters the entries and sorts them.
 */
#include "lumbra/encoders/encoders.h"

#include <algorithm>

#include "log.h"
#include "lumbra/utils/create_registered.h"
#include "lumbra/utils/obs_call.h"
#include "lumbra/utils/utf8.h"

namespace lumbra {

// Everything a constructor needs, gathered before the object exists, so a failure in any step
// leaves no half-built encoder.
struct ObsEncoder::Created {
  ObsEncoderPtr encoder;
  ObsRuntime runtime;
  ImmutableObsData settings;
  ImmutableObsData hotkey_data;
  ObsString id;
  ObsString name;
};

namespace {

constexpr std::string_view kTarget = "lumbra::encoders";

// `create` must take the four arguments id, name, settings and hotkey data, which is the shape of
// `obs_video_encoder_create`; audio adapts to it with a lambda.
template <typename Create>
std::expected<ObsEncoder::Created, ObsWrapperError> create_encoder(ObsObjectInfo info,
                                                                   ObsRuntime runtime,
                                                                   Create create) {
  auto raw = call_on_obs_thread(runtime, [info, create] {
    return create_registered<obs_encoder_t>(info, obs_encoder_get_display_name,
                                            info.hotkey_data ? info.hotkey_data->get() : nullptr,
                                            create);
  });
  // On this path libobs made nothing, so there is nothing to release.
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Held at once, so that every later failure releases the encoder.
  auto encoder = ObsEncoderPtr::adopt(*raw, runtime);

  // Hotkey data that was not given becomes an empty data object, which serialises as "{}", so
  // `hotkey_data()` is never null.
  auto hotkey_data = ImmutableObsData::given_or_empty(std::move(info.hotkey_data), runtime);
  if (!hotkey_data) return std::unexpected(std::move(hotkey_data.error()));
  // Settings are read back from the encoder rather than taken from `info`. An encoder made without
  // settings therefore still stores the object libobs created for it.
  auto settings =
      call_on_obs_thread(runtime, [encoder] { return obs_encoder_get_settings(encoder.get()); });
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto stored = ImmutableObsData::from_raw(*settings, runtime);
  return ObsEncoder::Created{std::move(encoder),      std::move(runtime), std::move(stored),
                             std::move(*hotkey_data), std::move(info.id), std::move(info.name)};
}

// On the OBS thread: every index once, until libobs reports no more.
std::vector<std::string> enum_encoder_ids(obs_encoder_type kind) {
  std::vector<std::string> ids;
  const char* id = nullptr;
  // `obs_enum_encoder_types` returns false past the last index, which ends the loop. A null id or
  // an id that fails `strict_utf8` is skipped without ending the walk.
  for (std::size_t index = 0; obs_enum_encoder_types(index, &id); ++index) {
    if (id == nullptr) continue;
    auto text = strict_utf8(id);
    if (!text) continue;
    // Encoders that set either capability bit are kept off the list even when they are of the
    // requested kind.
    if ((obs_get_encoder_caps(id) & (OBS_ENCODER_CAP_DEPRECATED | OBS_ENCODER_CAP_INTERNAL)) != 0) {
      continue;
    }
    if (obs_get_encoder_type(id) != kind) continue;
    support::log_event(support::Level::Debug, kTarget, "Found encoder: " + *text);
    ids.push_back(std::move(*text));
  }
  // Sorting byte-wise makes the order independent of the order in which modules registered.
  // Duplicate ids, if libobs reported any, would stay.
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

ObsEncoder::ObsEncoder(Created created)
    : encoder_(std::move(created.encoder)),
      runtime_(std::move(created.runtime)),
      data_(std::move(created.settings), std::move(created.hotkey_data)),
      id_(std::move(created.id)),
      name_(std::move(created.name)) {}

// A handle to the stored settings as they were read back at creation; later changes made inside
// libobs do not show here.
ImmutableObsData ObsEncoder::settings() const {
  return data_.settings();
}

ImmutableObsData ObsEncoder::hotkey_data() const {
  return data_.hotkey_data();
}

ObsVideoEncoder::ObsVideoEncoder(Created created) : ObsEncoder(std::move(created)) {}
ObsAudioEncoder::ObsAudioEncoder(Created created) : ObsEncoder(std::move(created)) {}

std::expected<std::shared_ptr<ObsVideoEncoder>, ObsWrapperError> ObsVideoEncoder::create(
    ObsObjectInfo info, ObsRuntime runtime) {
  auto created = create_encoder(std::move(info), std::move(runtime), obs_video_encoder_create);
  if (!created) return std::unexpected(std::move(created.error()));
  return std::make_shared<ObsVideoEncoder>(std::move(*created));
}

std::expected<std::shared_ptr<ObsAudioEncoder>, ObsWrapperError> ObsAudioEncoder::create(
    ObsObjectInfo info, std::size_t mixer_index, ObsRuntime runtime) {
  // Adapts `obs_audio_encoder_create`, which takes the mixer index between settings and hotkey
  // data, to the four-argument shape `create_encoder` calls.
  auto create = [mixer_index](const char* id, const char* name, obs_data_t* settings,
                              obs_data_t* hotkey_data) {
    return obs_audio_encoder_create(id, name, settings, mixer_index, hotkey_data);
  };
  auto created = create_encoder(std::move(info), std::move(runtime), create);
  if (!created) return std::unexpected(std::move(created.error()));
  return std::make_shared<ObsAudioEncoder>(std::move(*created));
}

std::expected<std::vector<std::string>, ObsWrapperError> available_encoder_ids(
    const ObsRuntime& runtime, obs_encoder_type kind) {
  // The whole walk runs in one OBS thread call, and its only error is that call failing.
  return call_on_obs_thread(runtime, [kind] { return enum_encoder_ids(kind); });
}

}  // namespace lumbra
