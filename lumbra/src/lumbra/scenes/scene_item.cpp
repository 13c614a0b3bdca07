/*
 * Implements scene-item creation and the transform accessors. create adds the source to the scene
 * on the OBS thread and wraps the returned item in a guard whose release removes it from the
 * scene. The item object also keeps a share of the scene and of the source it was made from. Every
 * getter and setter copies the item guard into a lambda run on the OBS thread, so the item stays
 * alive for the call. fit_to_screen chains three such calls: the lock check, the canvas read, then
 * set_info.
 */
#include "lumbra/scenes/scene_item.h"

#include "lumbra/scenes/scene.h"
#include "lumbra/utils/obs_call.h"

namespace lumbra {

std::expected<ObsSceneItemRef, ObsWrapperError> ObsSceneItemRef::create(const ObsSceneHandle& scene,
                                                                        ObsSourceRef source,
                                                                        ObsRuntime runtime) {
  auto item = call_on_obs_thread(
      runtime,
      [scene_ptr = scene.as_ptr(),
       source_ptr = source.as_ptr()]() -> std::expected<obs_sceneitem_t*, ObsWrapperError> {
        obs_sceneitem_t* added = obs_scene_add(scene_ptr.get(), source_ptr.get());
        // On a null item the scene is unchanged, and the source share is dropped with `source` on
        // return.
        if (added == nullptr) return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
        return added;
      });
  if (!item) return std::unexpected(std::move(item.error()));
  // The scene owns the libobs item; the guard stands for its place there.
  auto item_ptr = ObsSceneItemPtr::adopt(*item, runtime);
  return ObsSceneItemRef(std::move(item_ptr), std::move(runtime), scene.as_ptr(),
                         std::move(source));
}

std::expected<obs_transform_info, ObsWrapperError> ObsSceneItemRef::get_info() const {
  return call_on_obs_thread(runtime_, [item = scene_item_ptr_] {
    obs_transform_info info{};
    obs_sceneitem_get_info(item.get(), &info);
    return info;
  });
}

std::expected<void, ObsWrapperError> ObsSceneItemRef::set_info(
    const obs_transform_info& info) const {
  return call_on_obs_thread(
      runtime_, [item = scene_item_ptr_, info] { obs_sceneitem_set_info(item.get(), &info); });
}

std::expected<vec2, ObsWrapperError> ObsSceneItemRef::get_pos() const {
  return call_on_obs_thread(runtime_, [item = scene_item_ptr_] {
    vec2 pos{};
    obs_sceneitem_get_pos(item.get(), &pos);
    return pos;
  });
}

std::expected<void, ObsWrapperError> ObsSceneItemRef::set_pos(vec2 pos) const {
  return call_on_obs_thread(
      runtime_, [item = scene_item_ptr_, pos] { obs_sceneitem_set_pos(item.get(), &pos); });
}

std::expected<vec2, ObsWrapperError> ObsSceneItemRef::get_scale() const {
  return call_on_obs_thread(runtime_, [item = scene_item_ptr_] {
    vec2 scale{};
    obs_sceneitem_get_scale(item.get(), &scale);
    return scale;
  });
}

std::expected<void, ObsWrapperError> ObsSceneItemRef::set_scale(vec2 scale) const {
  return call_on_obs_thread(
      runtime_, [item = scene_item_ptr_, scale] { obs_sceneitem_set_scale(item.get(), &scale); });
}

std::expected<bool, ObsWrapperError> ObsSceneItemRef::fit_to_screen() const {
  auto locked = call_on_obs_thread(
      runtime_, [item = scene_item_ptr_] { return obs_sceneitem_locked(item.get()); });
  if (!locked) return std::unexpected(std::move(locked.error()));
  // A locked item is reported as false before the canvas is read, so its transform is left as it
  // was.
  if (*locked) return false;

  auto canvas = call_on_obs_thread(runtime_, []() -> std::expected<vec2, ObsWrapperError> {
    obs_video_info video{};
    if (!obs_get_video_info(&video)) {
      return std::unexpected(ObsWrapperError::NullPointer("Failed to get video info"));
    }
    vec2 size{};
    // The base (canvas) size is taken: with a 1280x720 base, the bounds become 1280 by 720.
    vec2_set(&size, static_cast<float>(video.base_width), static_cast<float>(video.base_height));
    return size;
  });
  if (!canvas) return std::unexpected(std::move(canvas.error()));

  obs_transform_info info{};
  vec2_set(&info.pos, 0.0f, 0.0f);
  info.rot = 0.0f;
  vec2_set(&info.scale, 1.0f, 1.0f);
  info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
  // Scale-inner keeps the aspect ratio: a 1920x1080 source in a 1280x720 box is drawn at 1280x720,
  // and a 4:3 source is centred with empty space at the sides.
  info.bounds_type = OBS_BOUNDS_SCALE_INNER;
  info.bounds_alignment = OBS_ALIGN_CENTER;
  info.bounds = *canvas;
  // All fields go out in one set_info call on the OBS thread rather than as separate position and
  // scale writes.
  auto written = set_info(info);
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

std::string ObsSceneItemRef::debug() const {
  return "ObsSceneItemRef { scene_item_ptr: " + scene_item_ptr_.debug() +
         ", runtime: " + runtime_.debug() + ", _scene_ptr: " + scene_ptr_.debug() +
         ", underlying_source: " + underlying_source_.debug() + " }";
}

}  // namespace lumbra
