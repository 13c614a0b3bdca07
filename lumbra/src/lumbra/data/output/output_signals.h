// The output's release guard and its ten signals as broadcast channels (`ObsOutputSignals`),
// by the mechanism of lumbra/signals/signal_manager.h; "stop" carries the stop code libobs
// reports. Output control takes a receiver before it asks libobs to act, then waits on it.
#pragma once

#include <obs/obs.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <tuple>

#include "lumbra/data/output/output_release.h"
#include "lumbra/error.h"
#include "lumbra/release_guard.h"
#include "lumbra/signals/signal_manager.h"

namespace lumbra {

// `_ObsOutputDropGuard`: owns the reference obs_output_create returned. Its release waits,
// bounded, until libobs no longer counts the output active (lumbra/data/output/output_release.h).
struct ObsOutputKind {
  using Pointer = obs_output_t*;
  static constexpr std::string_view kGuardName = "_ObsOutputDropGuard";
  static constexpr std::string_view kTarget = "lumbra::data::output";
  static void release(Pointer output) { release_output_when_inactive(output, kOutputReleaseBound); }
};
using ObsOutputPtr = ObsPtr<ObsOutputKind>;

// The stop code of libobs's "code" (0 to -8, OBS_OUTPUT_SUCCESS to OBS_OUTPUT_ENCODE_ERROR),
// judged by its low 32 bits as libobs passes an int. Any other value is EnumConversionError
// "Failed to convert code to code: Invalid value".
std::expected<ObsOutputStopCode, ObsWrapperError> stop_code_from_libobs(std::int64_t code);

// The code's variant name ("Success", "BadPath", ...), its debug text.
std::string_view obs_output_stop_code_name(ObsOutputStopCode code);

// "stop": the stop code read from the call data's "code".
struct OutputStopSignal {
  static constexpr const char* kName = "stop";
  using Item = ObsOutputStopCode;
  static std::expected<Item, ObsWrapperError> read(const calldata_t* data);
};

using OutputPauseSignal = EmptySignal<"pause">;
using OutputUnpauseSignal = EmptySignal<"unpause">;
using OutputDeactivateSignal = EmptySignal<"deactivate">;

struct ObsOutputSignalKind {
  using Object = obs_output_t;
  using Holder = ObsOutputPtr;
  using Rows = std::tuple<EmptySignal<"start">, OutputStopSignal, OutputPauseSignal,
                          OutputUnpauseSignal, EmptySignal<"starting">, EmptySignal<"stopping">,
                          EmptySignal<"activate">, OutputDeactivateSignal, EmptySignal<"reconnect">,
                          EmptySignal<"reconnect_success">>;
  static constexpr std::string_view kManagerName = "ObsOutputSignals";
  static constexpr std::string_view kTarget = "lumbra::data::output";
  static signal_handler_t* signal_handler(Object* output) {
    return obs_output_get_signal_handler(output);
  }
};

using ObsOutputSignals = SignalManager<ObsOutputSignalKind>;

// Receivers of the four signals output control waits for; each sees only what libobs
// emits after it was made. NoSenderError when the output has no channel.
using StopReceiver = support::BroadcastReceiver<ObsOutputStopCode>;
using SignalReceiver = support::BroadcastReceiver<SignalEmpty>;
std::expected<StopReceiver, ObsWrapperError> stop_receiver(const ObsOutputSignals& signals);
std::expected<SignalReceiver, ObsWrapperError> deactivate_receiver(const ObsOutputSignals& signals);
std::expected<SignalReceiver, ObsWrapperError> pause_receiver(const ObsOutputSignals& signals);
std::expected<SignalReceiver, ObsWrapperError> unpause_receiver(const ObsOutputSignals& signals);

}  // namespace lumbra
