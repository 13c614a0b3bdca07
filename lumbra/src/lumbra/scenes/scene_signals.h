// The scene's release guard and its nine signals as broadcast channels (`ObsSceneSignals`),
// by the mechanism of lumbra/signals/signal_manager.h. The signals are those of the scene's
// source; the key and data pointer is the obs_scene_t pointer.
#pragma once

#include <obs/obs.h>

#include <tuple>
#include <utility>

#include "lumbra/release_guard.h"
#include "lumbra/signals/signal_manager.h"

namespace lumbra {

// `_SceneDropGuard`: owns the reference obs_scene_create returned. Its release takes the
// scene off every output channel that still shows it, then releases the scene.
struct ObsSceneKind {
  using Pointer = obs_scene_t*;
  static constexpr std::string_view kGuardName = "_SceneDropGuard";
  static constexpr std::string_view kTarget = "lumbra::scenes::scene_drop_guards";
  static void release(Pointer scene);
};
using ObsScenePtr = ObsPtr<ObsSceneKind>;

// "item_visible" and "item_locked": (scene item pointer, flag). The flag is read first.
template <SignalName Name, SignalName Flag>
struct SceneItemFlagSignal {
  static constexpr const char* kName = Name.chars;
  using Item = std::pair<void*, bool>;
  static std::expected<Item, ObsWrapperError> read(const calldata_t* data) {
    auto flag = read_calldata_bool(data, Flag.chars);
    if (!flag) return std::unexpected(std::move(flag.error()));
    auto item = read_calldata_pointer(data, "item");
    if (!item) return std::unexpected(std::move(item.error()));
    return Item{*item, *flag};
  }
};

struct ObsSceneSignalKind {
  using Object = obs_scene_t;
  using Holder = ObsScenePtr;
  using Rows =
      std::tuple<PointerSignal<"item_add", "item">, PointerSignal<"item_remove", "item">,
                 EmptySignal<"reorder">, EmptySignal<"refresh">,
                 SceneItemFlagSignal<"item_visible", "visible">,
                 SceneItemFlagSignal<"item_locked", "locked">, PointerSignal<"item_select", "item">,
                 PointerSignal<"item_deselect", "item">, PointerSignal<"item_transform", "item">>;
  static constexpr std::string_view kManagerName = "ObsSceneSignals";
  static constexpr std::string_view kTarget = "lumbra::scenes";
  static signal_handler_t* signal_handler(Object* scene) {
    return obs_source_get_signal_handler(obs_scene_get_source(scene));
  }
};

using ObsSceneSignals = SignalManager<ObsSceneSignalKind>;

}  // namespace lumbra
