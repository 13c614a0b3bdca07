// The watch over a recording output's end: the thread "tolvar-stop-watch" waits for the
// output's "stop" signal and, after a clean stop, its "deactivate" signal, then until libobs
// has let go of the output, and hands the outcome to the worker loop over a one-slot channel.
//
// A watch starts together with its recording, before any stop is asked for, so an output
// that stops by itself (a failed write, a dropped stream, an encoder error) is seen as well
// as a requested stop. The signals have no time limit: a drain takes as long as libobs takes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "lumbra/error.h"
#include "lumbra/signals/signal_manager.h"
#include "support/channel.h"
#include "support/error_chain.h"

namespace recorder {

// How a recording's output ended: success, or the failure text a client reads.
using StopOutcome = std::expected<void, std::string>;

using StopSignalReceiver = support::BroadcastReceiver<lumbra::ObsOutputStopCode>;
using DeactivateSignalReceiver = support::BroadcastReceiver<lumbra::SignalEmpty>;

// Whether libobs has let go of a stopped output: it no longer counts the output active and
// no encoder holds libobs's video any more (what a video reset requires). Called on the
// watch thread; an answer that cannot be had counts as let go.
using OutputReleasedProbe = std::function<bool()>;

// How long the watch waits, after "deactivate", for libobs to let go of the output before it
// reports the outcome anyway (with a warning): libobs needs milliseconds, and a probe that
// never says so must not hold a recording in its drain for good.
inline constexpr std::chrono::seconds kReleaseLimit{10};

// "output stopped with error: " and the text of `code`: how a recording whose output ended
// with that code completes.
std::string output_stop_failure(lumbra::ObsOutputStopCode code);

// Blocks until the output has stopped: a stop code other than success is the failure
// "output stopped with error: " and the code's text; a closed stop channel is the failure
// "output stop signal channel closed before stop completed"; after a clean stop the
// deactivate signal (or its channel's close) is success. Lag reports are waited past.
// libobs 29 may raise "stop" twice (on stop and again on release): only the first counts.
// Before it returns, `released` must say that libobs let go of the output (within
// kReleaseLimit after a clean stop, within the short grace after a failed one), so that a
// preparation right after the completion finds libobs's video free.
StopOutcome wait_for_output_stop(StopSignalReceiver& stop, DeactivateSignalReceiver& deactivate,
                                 const OutputReleasedProbe& released);

// Spawns the detached thread "tolvar-stop-watch" over both receivers and the probe and
// returns the receiving end of its outcome (capacity 1). The thread drops the probe (and
// whatever libobs handles it holds), then sends exactly one outcome; a receiver that is
// gone by then drops it. Fails with the OS error when no thread can start.
std::expected<support::Receiver<StopOutcome>, support::Error> spawn_stop_watcher(
    StopSignalReceiver stop, DeactivateSignalReceiver deactivate, OutputReleasedProbe released);

}  // namespace recorder
