/*
 * Implements the scene handle. Creation runs obs_scene_create on the OBS thread and adopts the
 * returned reference into the shared ObsScenePtr guard. It then builds the signal manager from
 * that guard, so if signal setup fails, the guard is dropped and the scene is released. The handle
 * keeps its items in a shared vector under a mutex. add_source builds the source and the item
 * before touching that vector, and remove_all_sources empties it under the lock but lets the items
 * go outside it. ObsContext::create_scene lists a copy of the handle in the context before any
 * channel is set, so a channel error still leaves it listed.
 */
#include "lumbra/scenes/scene.h"

#include <fmt/format.h>

#include "lumbra/context.h"
#include "lumbra/utils/obs_call.h"

namespace lumbra {

std::expected<ObsSceneHandle, ObsWrapperError> ObsSceneHandle::create(ObsString name,
                                                                      ObsRuntime runtime) {
  auto created =
      call_on_obs_thread(runtime, [name]() -> std::expected<obs_scene_t*, ObsWrapperError> {
        obs_scene_t* scene = obs_scene_create(name.c_str());
        if (scene == nullptr) return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
        // Showing and signalling both go through the scene's source, so a scene without one is
        // released here rather than adopted.
        if (obs_scene_get_source(scene) == nullptr) {
          obs_scene_release(scene);
          return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
        }
        return scene;
      });
  if (!created) return std::unexpected(std::move(created.error()));
  auto scene = ObsScenePtr::adopt(*created, runtime);
  auto signals = ObsSceneSignals::create(scene, runtime);
  if (!signals) return std::unexpected(std::move(signals.error()));
  return ObsSceneHandle(std::move(scene), std::move(*signals), std::move(runtime), std::move(name));
}

std::expected<void, ObsWrapperError> ObsSceneHandle::set_to_channel(std::uint32_t channel) const {
  if (channel > kMaxOutputChannel) {
    return std::unexpected(ObsWrapperError::InvalidOperation(
        fmt::format("Channel {} is out of bounds (max {})", channel, kMaxOutputChannel)));
  }
  auto source = source_ptr();
  if (!source) return std::unexpected(std::move(source.error()));
  // libobs takes a reference of its own for the channel; the scene share keeps the borrowed
  // source pointer valid until then.
  return call_on_obs_thread(runtime_, [scene = scene_, source = *source, channel] {
    obs_set_output_source(channel, source);
  });
}

std::expected<obs_source_t*, ObsWrapperError> ObsSceneHandle::source_ptr() const {
  return call_on_obs_thread(runtime_,
                            [scene = scene_] { return obs_scene_get_source(scene.get()); });
}

std::expected<ObsSceneItemRef, ObsWrapperError> ObsSceneHandle::add_source(ObsObjectInfo info) {
  auto source = ObsSourceRef::create(std::move(info), runtime_);
  if (!source) return std::unexpected(std::move(source.error()));
  auto item = ObsSceneItemRef::create(*this, std::move(*source), runtime_);
  if (!item) return std::unexpected(std::move(item.error()));
  // The lock is taken only after both libobs calls succeeded, so a failure leaves the list
  // untouched.
  std::lock_guard lock(scene_items_->mutex);
  scene_items_->items.push_back(*item);
  return item;
}

std::expected<void, ObsWrapperError> ObsSceneHandle::remove_all_sources() {
  std::vector<ObsSceneItemRef> removed;
  {
    std::lock_guard lock(scene_items_->mutex);
    removed.swap(scene_items_->items);
  }
  // Dropped outside the lock: each last holder waits for its libobs call on the OBS thread.
  removed.clear();
  return {};
}

std::vector<ObsSceneItemRef> ObsSceneHandle::items() const {
  std::lock_guard lock(scene_items_->mutex);
  return scene_items_->items;
}

std::expected<ObsSceneHandle, ObsWrapperError> ObsContext::create_scene(
    std::string_view name, std::optional<std::uint32_t> channel) const {
  auto scene = ObsSceneHandle::create(ObsString(name), runtime());
  if (!scene) return std::unexpected(std::move(scene.error()));
  {
    std::unique_lock lock(scenes()->mutex);
    // The scene is listed before the channel is set: a rejected channel such as 64 returns an
    // error, but the context still holds this copy.
    scenes()->value.push_back(std::make_shared<ObsSceneHandle>(*scene));
  }
  if (channel) {
    auto shown = scene->set_to_channel(*channel);
    if (!shown) return std::unexpected(std::move(shown.error()));
  }
  return scene;
}

}  // namespace lumbra
