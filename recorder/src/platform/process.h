// Services of the process itself: DPI awareness, the elevation check and the watch on the
// supervising (parent) process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/error.h"

namespace recorder::platform {

// X11 reports monitors in physical pixels already: nothing to do. Kept so that start-up
// reads the same on every platform. Any thread; cannot fail.
void enable_per_monitor_dpi_awareness();

// True when the process runs with effective uid 0. Any thread; cannot fail.
bool is_process_elevated();

// Blocks until the process `pid` has exited, or returns at once when it cannot be watched
// (no such process, no permission, a failed wait), logging a warning: a supervisor that
// cannot be watched counts as gone, so the service never runs on unwatched.
void wait_for_parent_exit(std::uint32_t pid);

// The receiving half of the parent watch's one-shot: completes once, when the watch
// thread's wait_for_parent_exit has returned. Move-only; owned by the caller, used by one
// thread at a time. Dropping it does not stop the watch thread, which still ends after the
// process has exited.
class ParentExitReceiver {
 public:
  struct Shared;
  explicit ParentExitReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // True once the watch has completed; never blocks.
  bool is_complete() const;
  // Blocks until the watch has completed.
  void wait() const;
  // A file descriptor that turns readable when the watch completes (and stays readable),
  // for event loops that wait on descriptors. Owned by the receiver.
  int native_handle() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the detached thread "parent-watch" that runs wait_for_parent_exit(pid) and then
// completes the one-shot. Fails with "failed to spawn the parent-watch thread: <os text>"
// when the thread (or its descriptor) cannot be made.
std::expected<ParentExitReceiver, PlatformError> spawn_parent_watch(std::uint32_t pid);

}  // namespace recorder::platform
