// `ObsSceneHandle`: the owned handle of one libobs scene: putting it on an output channel,
// adding sources to it as scene items, removing them, and its signal channels. Copies
// share the scene, its item map and its signals. The scene is released (after being taken
// off every output channel that still shows it) when the last holder goes: copies, the
// signal manager and every item made in it. Any thread; libobs calls run on the OBS thread
// and the caller waits (InvocationError when the OBS thread cannot run one).
#pragma once

#include <obs/obs.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumbra/data/obs_data.h"
#include "lumbra/scenes/scene_item.h"
#include "lumbra/scenes/scene_signals.h"
#include "lumbra/sources/source.h"

namespace lumbra {

// The highest libobs output channel (libobs has 64).
inline constexpr std::uint32_t kMaxOutputChannel = MAX_CHANNELS - 1;

class ObsSceneHandle {
 public:
  // `ObsSceneHandle::new`: creates the scene (`obs_scene_create`) and connects its signal
  // channels. NullPointer (no text) when libobs gives no scene or the scene has no source.
  static std::expected<ObsSceneHandle, ObsWrapperError> create(ObsString name, ObsRuntime runtime);

  // Shows the scene on output `channel` (`obs_set_output_source`). InvalidOperation
  // "Channel {} is out of bounds (max 63)" above 63, with no libobs call.
  std::expected<void, ObsWrapperError> set_to_channel(std::uint32_t channel) const;

  // The scene's libobs source (borrowed: no reference is taken), null passed on too.
  std::expected<obs_source_t*, ObsWrapperError> source_ptr() const;

  // Creates a source from `info` and places it in the scene; the scene keeps the item (and
  // the source) until remove_all_sources or its last copy goes. The source's or item's
  // error is returned and the scene is not changed.
  std::expected<ObsSceneItemRef, ObsWrapperError> add_source(ObsObjectInfo info);

  // Forgets every item: each leaves the libobs scene, and each source is released, unless
  // somebody else still holds it.
  std::expected<void, ObsWrapperError> remove_all_sources();

  // The scene's items in the order added (copies).
  std::vector<ObsSceneItemRef> items() const;

  const ObsString& name() const { return name_; }
  const ObsRuntime& runtime() const { return runtime_; }
  const ObsScenePtr& as_ptr() const { return scene_; }
  const std::shared_ptr<ObsSceneSignals>& signals() const { return signals_; }

 private:
  struct Items {
    mutable std::mutex mutex;            // guards items
    std::vector<ObsSceneItemRef> items;  // each keeps its source; one item per source here
  };

  ObsSceneHandle(ObsScenePtr scene, std::shared_ptr<ObsSceneSignals> signals, ObsRuntime runtime,
                 ObsString name)
      : scene_(std::move(scene)),
        signals_(std::move(signals)),
        runtime_(std::move(runtime)),
        scene_items_(std::make_shared<Items>()),
        name_(std::move(name)) {}

  // Destroyed bottom-up: name, items, runtime, signals (disconnect), then the scene share.
  ObsScenePtr scene_;
  std::shared_ptr<ObsSceneSignals> signals_;
  ObsRuntime runtime_;
  std::shared_ptr<Items> scene_items_;
  ObsString name_;
};

}  // namespace lumbra
