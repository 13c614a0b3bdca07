// The 37 signals of a libobs source as broadcast channels (`ObsSourceSignals`). Nothing in
// this system listens to a source signal; the channels exist for whoever subscribes with
// `receiver<Row>()`.
#pragma once

#include <obs/obs.h>

#include <string>
#include <tuple>
#include <utility>

#include "lumbra/release_guard.h"
#include "lumbra/signals/signal_manager.h"

namespace lumbra {

// The guard kind of an owned source pointer: dropping the guard gives back one libobs reference
// through `obs_source_release`.
struct ObsSourceKind {
  using Pointer = obs_source_t*;
  // Appears in the guard's drop log; the tests count lines reading "Dropping _ObsSourceGuard...".
  static constexpr std::string_view kGuardName = "_ObsSourceGuard";
  static constexpr std::string_view kTarget = "lumbra::sources";
  // Drops one reference; libobs destroys the source only once all of its references are gone.
  static void release(Pointer source) { obs_source_release(source); }
};
using ObsSourcePtr = ObsPtr<ObsSourceKind>;

// "rename": (new name, previous name); the previous name is read only after the new one.
struct SourceRenameSignal {
  // The libobs signal this row connects to.
  static constexpr const char* kName = "rename";
  using Item = std::pair<std::string, std::string>;
  // Returns (new name, previous name), or the first error from reading either text item.
  static std::expected<Item, ObsWrapperError> read(const calldata_t* data);
};

// Describes the source's signals to `SignalManager`: which handler to use, and which rows to
// connect as channels. Each typed row gives the signal name and then the calldata key it reads;
// the rename row reads two keys.
struct ObsSourceSignalKind {
  using Object = obs_source_t;
  using Holder = ObsSourcePtr;
  using Rows = std::tuple<
      EmptySignal<"destroy">, EmptySignal<"remove">, EmptySignal<"update">, EmptySignal<"save">,
      EmptySignal<"load">, EmptySignal<"activate">, EmptySignal<"deactivate">, EmptySignal<"show">,
      EmptySignal<"hide">, BoolSignal<"mute", "muted">,
      BoolSignal<"push_to_mute_changed", "enabled">, IntSignal<"push_to_mute_delay", "delay">,
      BoolSignal<"push_to_talk_changed", "enabled">, IntSignal<"push_to_talk_delay", "delay">,
      BoolSignal<"enable", "enabled">, SourceRenameSignal, EmptySignal<"update_properties">,
      IntSignal<"update_flags", "flags">, IntSignal<"audio_sync", "offset">,
      FloatSignal<"audio_balance", "balance">, IntSignal<"audio_mixers", "mixers">,
      EmptySignal<"audio_activate">, EmptySignal<"audio_deactivate">,
      PointerSignal<"filter_add", "filter">, PointerSignal<"filter_remove", "filter">,
      EmptySignal<"reorder_filters">, EmptySignal<"transition_start">,
      EmptySignal<"transition_video_stop">, EmptySignal<"transition_stop">,
      EmptySignal<"media_started">, EmptySignal<"media_ended">, EmptySignal<"media_pause">,
      EmptySignal<"media_play">, EmptySignal<"media_restart">, EmptySignal<"media_stopped">,
      EmptySignal<"media_next">, EmptySignal<"media_previous">>;
  static constexpr std::string_view kManagerName = "ObsSourceSignals";
  static constexpr std::string_view kTarget = "lumbra::sources";
  // Every row of one manager is connected to the handler of the source it was created for.
  static signal_handler_t* signal_handler(Object* source) {
    return obs_source_get_signal_handler(source);
  }
};

using ObsSourceSignals = SignalManager<ObsSourceSignalKind>;

}  // namespace lumbra
