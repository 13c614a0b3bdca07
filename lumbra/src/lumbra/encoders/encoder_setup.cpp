/*
 * Defines the context methods that hand out encoder setups. The list methods ask libobs, on the
 * OBS thread, for the registered ids of one kind and wrap each id in a setup, keeping the sorted
 * order. The single-setup methods only parse the given text and never check it against libobs. An
 * unregistered id therefore becomes `Other` and fails only when the encoder is created.
 */
#include "lumbra/encoders/encoder_setup.h"

#include "lumbra/context.h"
#include "lumbra/encoders/encoders.h"

namespace lumbra {

std::expected<std::vector<ObsVideoEncoderSetup>, ObsWrapperError> ObsContext::list_video_encoders()
    const {
  auto ids = available_encoder_ids(runtime(), OBS_ENCODER_VIDEO);
  // The only failure here is the OBS thread call itself; it is passed on unchanged.
  if (!ids) return std::unexpected(std::move(ids.error()));
  return collect_encoder_setups<ObsVideoEncoderId>(std::move(*ids), runtime());
}

std::expected<std::vector<ObsAudioEncoderSetup>, ObsWrapperError> ObsContext::list_audio_encoders()
    const {
  auto ids = available_encoder_ids(runtime(), OBS_ENCODER_AUDIO);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return collect_encoder_setups<ObsAudioEncoderId>(std::move(*ids), runtime());
}

ObsVideoEncoderSetup ObsContext::video_encoder_setup(std::string_view id) const {
  // No OBS thread call is made, so this cannot fail, even for an empty or unknown id.
  return ObsVideoEncoderSetup(ObsVideoEncoderId::parse(id), runtime());
}

ObsAudioEncoderSetup ObsContext::audio_encoder_setup(std::string_view id) const {
  return ObsAudioEncoderSetup(ObsAudioEncoderId::parse(id), runtime());
}

}  // namespace lumbra
