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

// Gives up the process's right to real-time scheduling (CAP_SYS_NICE, from its effective,
// permitted and inheritable sets), so that no thread of it or of what it starts runs above
// the machine's ordinary processes. The SVT-AV1 encoder puts its threads (and the thread that
// creates it, and so every libobs thread started from there) under SCHED_FIFO priority 99
// whenever the process runs as root; on a loaded machine those threads starved Mesa's
// rasterizer, libobs's graphics thread waited on it holding a lock its audio thread needs,
// and a recording's output never stopped. Without the right, SVT-AV1 says "Failed to set
// thread priority" and runs its threads as an unprivileged user's. Call before any thread
// starts. Returns the OS error when the capability sets cannot be read or written (a process
// without the right has nothing to give up and succeeds).
std::expected<void, support::Error> give_up_realtime_scheduling();

// A write to a pipe or socket whose reader is gone fails with EPIPE instead of ending the
// process with SIGPIPE: the X server's connections (a display lost while Xlib or xcb sends a
// request) and the muxer's pipe (a muxer that died while libobs writes to it). The children
// started afterwards inherit it. Any thread; idempotent.
void ignore_broken_pipes();

// The CPUs the process was started on are the ones its threads keep: a library's request to
// pin a thread (pthread_setaffinity_np) succeeds and changes nothing. Mesa's CPU detection pins
// the thread that starts libobs's graphics to each CPU of the machine in turn, and SVT-AV1 sets
// every encoder thread's CPUs as it starts (364 calls in one recording's start), both from the
// OBS thread. On a loaded machine a thread pinned to a busy CPU waits for it: measured here, a
// single pin to a CPU kept busy by other work took up to 13 s, serve did not listen within
// 120 s (the OBS thread in Mesa's loop), and a recording's start passed libobs's 60-s bound
// inside SVT-AV1's. SVT-AV1 would also spread its threads over CPUs the process was never
// given (a recorder started with `taskset -c 0` had encoder threads on 0-7). The definition
// in process.cpp takes the place of the C library's for every library of the process: each
// executable that links this layer exports it (platform/CMakeLists.txt).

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
