// Services of the process itself: DPI awareness, the elevation check and the watch on the
// supervising (parent) process.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "support/channel.h"
#include "support/error_chain.h"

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

// The parent watch's one-shot carries no value: it completes when the watch thread's
// wait_for_parent_exit has returned.
using ParentExitReceiver = support::OneshotReceiver<std::monostate>;

// Starts the detached thread "parent-watch" that runs wait_for_parent_exit(pid) and then
// completes the one-shot (a receiver dropped by then is no error). Fails with "failed to
// spawn the parent-watch thread: <os text>" when the thread cannot be started.
std::expected<ParentExitReceiver, support::Error> spawn_parent_watch(std::uint32_t pid);

}  // namespace recorder::platform
