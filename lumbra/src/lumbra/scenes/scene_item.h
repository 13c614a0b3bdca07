// `ObsSceneItemRef`: one placement of a source in a scene, with its transform. Copies share
// the item; the item leaves its scene (`obs_sceneitem_remove`, on the OBS thread) when the
// last copy goes, and keeps a share of the scene and of the source until then. Any thread;
// each operation is a blocking call on the OBS thread (InvocationError when it cannot run).
#pragma once

#include <obs/obs.h>

#include <expected>
#include <string>

#include "lumbra/scenes/scene_signals.h"
#include "lumbra/sources/source.h"

namespace lumbra {

class ObsSceneHandle;

struct ObsSceneItemKind {
  using Pointer = obs_sceneitem_t*;
  static constexpr std::string_view kGuardName = "_ObsSceneItemDropGuard";
  static constexpr std::string_view kTarget = "lumbra::scenes::scene_item";
  static void release(Pointer item) { obs_sceneitem_remove(item); }
};
using ObsSceneItemPtr = ObsPtr<ObsSceneItemKind>;

class ObsSceneItemRef {
 public:
  // Places `source` in `scene` (`obs_scene_add`); NullPointer (no text) when libobs gives
  // no item. Called by ObsSceneHandle::add_source.
  static std::expected<ObsSceneItemRef, ObsWrapperError> create(const ObsSceneHandle& scene,
                                                                ObsSourceRef source,
                                                                ObsRuntime runtime);

  const ObsSceneItemPtr& as_ptr() const { return scene_item_ptr_; }
  const ObsRuntime& runtime() const { return runtime_; }
  const ObsSourceRef& source() const { return underlying_source_; }
  const ObsSourceRef& get_source() const { return underlying_source_; }

  // libobs 29's transform record (`obs_sceneitem_get_info`/`set_info`): position, rotation,
  // scale, alignment, bounds type, bounds alignment and bounds. libobs 29 has no
  // crop-to-bounds setting, so it is neither read nor written. Values are not checked.
  std::expected<obs_transform_info, ObsWrapperError> get_info() const;
  std::expected<void, ObsWrapperError> set_info(const obs_transform_info& info) const;
  std::expected<vec2, ObsWrapperError> get_pos() const;
  std::expected<void, ObsWrapperError> set_pos(vec2 pos) const;
  std::expected<vec2, ObsWrapperError> get_scale() const;
  std::expected<void, ObsWrapperError> set_scale(vec2 scale) const;

  // Makes the item fill the canvas of the moment: position (0, 0), rotation 0, scale (1, 1),
  // alignment top-left, bounds "scale inner" centred in a box of the canvas size. False,
  // with nothing written, when the item is locked; NullPointer "Failed to get video info"
  // before video is set up. Separate OBS-thread calls: a later canvas change does not refit.
  std::expected<bool, ObsWrapperError> fit_to_screen() const;

  // ObsSceneItemRef { scene_item_ptr: .., runtime: .., _scene_ptr: .., underlying_source: .. }
  std::string debug() const;

 private:
  ObsSceneItemRef(ObsSceneItemPtr item, ObsRuntime runtime, ObsScenePtr scene, ObsSourceRef source)
      : underlying_source_(std::move(source)),
        scene_ptr_(std::move(scene)),
        runtime_(std::move(runtime)),
        scene_item_ptr_(std::move(item)) {}

  // Destroyed bottom-up: the item leaves the scene before the shares of scene and source go.
  ObsSourceRef underlying_source_;
  ObsScenePtr scene_ptr_;
  ObsRuntime runtime_;
  ObsSceneItemPtr scene_item_ptr_;
};

}  // namespace lumbra
