// The signals that ask the process to stop (SIGTERM, SIGINT, SIGHUP), read through a signalfd
// instead of in a handler: the orderly stop takes locks and waits for threads, which no signal
// handler may do.
//
// A signalfd only receives a signal that every thread blocks, so `StopSignals::open` runs
// on the main thread before any other thread exists (the log writer, libobs and libobs's
// own threads inherit the mask); no thread unblocks them afterwards.
//
// The terminal's signals, SIGINT and SIGHUP, go to its whole process group, the muxer process
// libobs starts for a file output included, and a muxer ended halfway leaves a file without
// its index (measured: an MP4 that does not open). So their action is "ignore" for as long as
// the process runs, which every process started from it keeps through exec; the recorder ends
// the muxer in order itself. The kernel still queues an ignored signal that every thread
// blocks, so the signalfd reads it all the same, and no signal is lost to the change of action
// (a signal pending at the moment an action becomes "ignore" would be discarded: one that came
// before, while a launcher that started the process with them blocked waited for it to load,
// is taken and sent again).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "support/error_chain.h"
#include "support/unique_fd.h"

namespace recorder::platform {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread and opens the signalfd. Main thread,
  // before any other thread starts. Fails (with nothing blocked) when the signalfd cannot be
  // made.
  static std::expected<StopSignals, support::Error> open();

  StopSignals(StopSignals&&) noexcept = default;
  StopSignals& operator=(StopSignals&&) = delete;

  // Readable while a signal is pending.
  int fd() const { return fd_.get(); }

  struct Taken {
    int number;             // SIGTERM
    std::string_view name;  // "SIGTERM"
  };

  // The next pending signal, taking it; std::nullopt when none is pending. Never blocks; any
  // thread.
  std::optional<Taken> take();

 private:
  explicit StopSignals(int fd) : fd_(fd) {}
  support::UniqueFd fd_;
};

// A flag another thread's event loop can wait on: an eventfd, readable while raised. Any
// thread; move-only.
class Notice {
 public:
  // Fails with "failed to open an eventfd" over the OS error.
  static std::expected<Notice, support::Error> open();

  Notice(Notice&&) noexcept = default;
  Notice& operator=(Notice&&) = delete;

  int fd() const { return fd_.get(); }
  void raise();
  // Lowers it again; never blocks.
  void clear();

 private:
  explicit Notice(int fd) : fd_(fd) {}
  support::UniqueFd fd_;
};

// Ends the process at once by the default action of signal `number` (a second stop signal does
// this: the user insists), from any thread, whatever the signal's action and mask were.
[[noreturn]] void end_process_by_signal(int number);

// Waits until one of `fds` is readable (or hung up) or `timeout` has passed (never without a
// timeout). Returns the index of a ready descriptor, std::nullopt on timeout.
std::optional<std::size_t> wait_readable(std::span<const int> fds,
                                         std::optional<std::chrono::milliseconds> timeout);

}  // namespace recorder::platform
