// The signals that ask the process to stop (SIGTERM, SIGINT, SIGHUP), read in the event
// loop through a signalfd instead of in a handler: the orderly stop takes locks and waits
// for threads, which no signal handler may do.
//
// A signalfd only receives a signal that every thread blocks, so `StopSignals::open` runs
// on the main thread before any other thread exists (the log writer, libobs and libobs's
// own threads inherit the mask). The muxer process libobs starts inherits the blocked mask
// through fork and exec too, so a Ctrl-C, which the terminal sends to the whole process
// group, does not end it halfway through a file either: the recorder stops it in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "support/error_chain.h"

namespace recorder::platform {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread and opens the signalfd. Main thread,
  // before any other thread starts. Fails (with nothing blocked) when the signalfd cannot be
  // made.
  static std::expected<StopSignals, support::Error> open();

  StopSignals(StopSignals&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StopSignals& operator=(StopSignals&&) = delete;
  StopSignals(const StopSignals&) = delete;
  ~StopSignals();

  // Readable while a signal is pending.
  int fd() const { return fd_; }

  // The name of the next pending signal ("SIGTERM"), taking it; std::nullopt when none is
  // pending. Never blocks.
  std::optional<std::string_view> take();

  // Once the orderly stop has begun: the next of these signals ends the process at once, by
  // the signal's own action. Unblocks the signals in the calling thread, which then is the
  // only thread that takes them, so call it on the main thread.
  void let_next_signal_end_the_process();

 private:
  explicit StopSignals(int fd) : fd_(fd) {}
  int fd_;
};

// Waits until one of `fds` is readable (or hung up) or `timeout` has passed (never without a
// timeout). Returns the index of a ready descriptor, std::nullopt on timeout.
std::optional<std::size_t> wait_readable(std::span<const int> fds,
                                         std::optional<std::chrono::milliseconds> timeout);

}  // namespace recorder::platform
