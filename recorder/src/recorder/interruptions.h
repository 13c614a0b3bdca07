// What ends `serve` or `record` before its work is done: a stop signal (SIGTERM, SIGINT or
// SIGHUP), after which the command stops in order and succeeds, or the loss of the X display,
// after which it stops in order and fails.
//
// Owned by the main thread, which waits on descriptors() in its event loop and calls check()
// when one of them turns readable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_watch.h"
#include "platform/stop_signals.h"
#include "support/error_chain.h"

namespace recorder {

class Interruptions {
 public:
  enum class Kind { Signal, DisplayLost };

  // `signals` is what the process entry opened before any thread started; without it stop
  // signals keep their default action.
  explicit Interruptions(std::optional<platform::StopSignals> signals)
      : signals_(std::move(signals)) {}

  // Starts watching the X display that libobs runs on. A watch that cannot be opened is
  // logged at WARN and left out.
  void watch_display();

  // The descriptors to wait on; none once an interruption has been seen.
  std::vector<int> descriptors() const;

  // The interruption seen, if any; logged when first seen: INFO "signal received; stopping"
  // with the field `signal` ("SIGTERM"), or ERROR "X display connection lost; stopping".
  // After a signal the next one ends the process at once by its own action. Never blocks.
  std::optional<Kind> check();

  // Waits until `fd` is readable (or at its end); false when an interruption came first.
  bool wait_readable(int fd);

  // Waits `duration` unless an interruption comes first; returns the interruption.
  std::optional<Kind> wait_for(std::chrono::milliseconds duration);

  // The first interruption seen so far.
  std::optional<Kind> seen() const { return seen_; }

  // What a command ends with after losing the display: "the X display connection was lost".
  static support::Error display_lost_error();

 private:
  std::optional<platform::StopSignals> signals_;
  std::optional<platform::DisplayWatch> display_;
  std::optional<Kind> seen_;
};

}  // namespace recorder
