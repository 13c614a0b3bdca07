/*
 * Applies a patch by moving each member the patch holds over the same member of the by-value
 * settings copy, leaving absent members as stored.
 */
#include "tolvar_transport/settings.h"

#include <utility>

namespace tolvar_transport {

namespace {

template <class T>
void replace_if_present(T& member, std::optional<T>& patched) {
  // The value is moved, so the patch's optional stays engaged but moved-from; the patch is a
  // by-value copy, so the caller's patch is untouched.
  if (patched) member = std::move(*patched);
}

}  // namespace

RecorderSettings apply_settings_patch(RecorderSettings settings, RecorderSettingsPatch patch) {
  replace_if_present(settings.target, patch.target);
  replace_if_present(settings.video, patch.video);
  replace_if_present(settings.audio, patch.audio);
  replace_if_present(settings.output, patch.output);
  replace_if_present(settings.encoders, patch.encoders);
  return settings;
}

}  // namespace tolvar_transport
