/*
 * Defines the release that ObsScenePtr runs: each output channel still showing the scene's source
 * is cleared, then the scene's own reference is dropped.
 */
#include "lumbra/scenes/scene_signals.h"

namespace lumbra {

// libobs has 64 output channels (MAX_CHANNELS).
void ObsSceneKind::release(Pointer scene) {
  obs_source_t* scene_source = obs_scene_get_source(scene);
  for (std::uint32_t channel = 0; channel < MAX_CHANNELS; ++channel) {
    obs_source_t* shown = obs_get_output_source(channel);
    if (shown != nullptr && shown == scene_source) obs_set_output_source(channel, nullptr);
    obs_source_release(shown);
  }
  obs_scene_release(scene);
}

}  // namespace lumbra
