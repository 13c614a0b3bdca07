// What ends `serve` or `record` before its work is done: a stop signal (SIGTERM, SIGINT or
// SIGHUP), after which the command stops in order and succeeds, or the loss of the X display,
// which ends the process at once with an error.
//
// A thread of its own, "tolvar-interrupt", reads both in every phase, also while the main
// thread is blocked in libobs's start-up, a prepare, a drain or libobs's shut-down:
// - The first stop signal is logged (INFO "signal received; stopping", or "signal received
//   while already stopping" once `stopping()` was called) and turns `fd()` readable for the
//   main thread's event loop. A second one ends the process at once by its own action,
//   after removing the socket and the private folders.
// - A lost display cannot be stopped in order: libobs's threads meet the dead connection and
//   are parked (platform/display_watch.h), and nothing that joins them would return. The
//   thread logs ERROR "X display connection lost; stopping", removes the socket and the
//   private folders (support/exit_cleanup.h), flushes the logs, writes the error report
//   "Error: the X display connection was lost" and ends the process with code 1, joining
//   no other thread.
// - libobs that stopped answering (a wait for its OBS thread passed the bound) cannot be
//   shut down either. `libobs_stopped_answering` turns `libobs_fd()` readable, so the event
//   loop lets the client hear the failed request and the recording's completion, after
//   which the main thread ends the process the way a lost display does
//   (`end_after_libobs_stopped`; with the display error when the display is gone or does not
//   answer a round trip within seconds either). Should the main thread not get there within
//   a few seconds, this thread ends the process itself.
//
// Owned by the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/display_watch.h"
#include "platform/stop_signals.h"
#include "support/error_chain.h"

namespace recorder {

class Interruptions {
 public:
  // `signals` is what the process entry opened before any thread started; without it stop
  // signals keep their default action. Starts the thread; fails when it or its eventfds
  // cannot be had.
  static std::expected<std::unique_ptr<Interruptions>, support::Error> start(
      std::optional<platform::StopSignals> signals);
  struct Key {
    explicit Key() = default;
  };
  // Through start() only.
  Interruptions(Key, std::optional<platform::StopSignals> signals, platform::Notice notice,
                platform::Notice wake, platform::Notice libobs_notice)
      : signals_(std::move(signals)),
        notice_(std::move(notice)),
        wake_(std::move(wake)),
        libobs_notice_(std::move(libobs_notice)) {}
  Interruptions(const Interruptions&) = delete;
  Interruptions& operator=(const Interruptions&) = delete;
  // Stops the thread; a display found lost on the way still ends the process.
  ~Interruptions();

  // Starts watching the X display that libobs runs on, from before libobs starts. A watch
  // that cannot be opened is logged at WARN ("cannot watch the X display; its loss will go
  // unnoticed") when `warn`, else left for a later call. Main thread.
  void watch_display(bool warn);

  // Readable (and stays so) once a stop signal has been seen.
  int fd() const { return notice_.fd(); }

  // Whether a stop signal has been seen. Never blocks.
  bool signalled() const { return signalled_.load(); }

  // The number of the first stop signal (SIGINT, …) once signalled() is true, else 0.
  int first_signal() const { return first_signal_.load(); }

  // An orderly stop is under way: a first signal from now on is logged as coming while
  // already stopping.
  void stopping() { stopping_.store(true); }

  // Waits until `fd` is readable (or at its end); false when a stop signal came first.
  bool wait_readable(int fd);

  // Waits `duration`; true when a stop signal came first, or libobs stopped answering (at
  // once when either happened already).
  bool wait_for(std::chrono::milliseconds duration);

  // What a command ends with after losing the display: "the X display connection was lost".
  static support::Error display_lost_error();

  // libobs stopped answering; `error` is what the process ends with. Logs ERROR "libobs
  // stopped answering; stopping", raises `libobs_fd()` and starts the grace after which the
  // thread ends the process. Any thread, once; never blocks.
  void libobs_stopped_answering(support::Error error);
  // Readable (and stays so) once libobs stopped answering.
  int libobs_fd() const { return libobs_notice_.fd(); }
  bool libobs_stopped() const { return libobs_stopped_.load(); }
  // Ends the process at once as a lost display does (exit 1, no thread joined) with `error`,
  // or with the error libobs_stopped_answering was given. Main thread.
  [[noreturn]] void end_after_libobs_stopped(std::optional<support::Error> error = std::nullopt);

 private:
  void run();
  void on_signal(const platform::StopSignals::Taken& signal);
  [[noreturn]] void end_after_display_loss();
  bool display_lost();
  // Whether the watched display answers a round trip within `bound` (true when none is
  // watched).
  bool display_answers(std::chrono::milliseconds bound);
  std::optional<std::chrono::milliseconds> until_libobs_grace_ends() const;

  std::optional<platform::StopSignals> signals_;  // read by the thread only
  std::mutex display_mutex_;
  std::optional<platform::DisplayWatch> display_;  // guarded by display_mutex_; set once
  platform::Notice notice_;                        // raised once a stop signal was seen
  platform::Notice wake_;                          // the thread looks again
  platform::Notice libobs_notice_;                 // raised once libobs stopped answering
  mutable std::mutex libobs_mutex_;
  // Both guarded by libobs_mutex_; set once, by libobs_stopped_answering.
  std::optional<support::Error> libobs_error_;
  std::optional<std::chrono::steady_clock::time_point> libobs_grace_end_;
  std::atomic<bool> libobs_stopped_{false};
  std::atomic<bool> signalled_{false};
  std::atomic<int> first_signal_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace recorder
