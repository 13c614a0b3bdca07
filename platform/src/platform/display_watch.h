// Notices that the X display has gone (its server ended or its connection broke), and keeps
// libobs's threads from ending the process when it does.
//
// The watch holds a connection of its own that asks the server for nothing, so its
// descriptor turns readable only when the server ends it: the service shell polls that
// descriptor on a thread of its own and ends the process, in every phase.
//
// libobs's own threads keep using the display and meet the dead connection first: measured
// here, the graphics thread faulted in the window capture's tick (every frame) within
// milliseconds of the server's end (the hotkey thread, polling the keyboard, does the same),
// far sooner than any stop could end them; and Xlib's default I/O error handler would end the
// process from whichever thread noticed. Once a watch was opened, a fault or an Xlib I/O
// error on any thread after the server closed the watch's connection parks that thread until
// the process ends, which the shell does within seconds of the loss without waiting for any
// parked thread (also after the watch itself is gone); a fault while the display is still
// there crashes as before. An Xlib I/O error means a connection of the process broke, which
// is the display lost even while the watch's connection still stands: that thread raises the
// watch's alarm and parks, so that the watch's owner ends the process, never Xlib's exit().
//
// Used by one thread at a time; move-only. At most one watch at a time.
#pragma once

#include <chrono>
#include <expected>
#include <utility>

#include "platform/stop_signals.h"
#include "support/error_chain.h"
#include "support/exit_cleanup.h"

struct xcb_connection_t;

namespace recorder::platform {

class DisplayWatch {
 public:
  // Connects to the display DISPLAY names. Fails when it is unset or unreachable.
  static std::expected<DisplayWatch, support::Error> open();

  DisplayWatch(DisplayWatch&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)),
        alarm_(std::move(other.alarm_)),
        shared_memory_(std::move(other.shared_memory_)) {}
  DisplayWatch& operator=(DisplayWatch&&) = delete;
  DisplayWatch(const DisplayWatch&) = delete;
  ~DisplayWatch();

  // Readable when the server sent something or closed the connection.
  int fd() const;
  // Readable once another thread of the process met the display's loss first.
  int alarm_fd() const { return alarm_.fd(); }

  // True once the connection has broken or another thread met the loss. Takes what the
  // server sent and lowers the alarm without blocking.
  bool lost();

  // Whether the server answers a round trip within `bound`: false once the connection has
  // broken, or when the server holds it open without answering (a server killed on a loaded
  // machine stood 46 s before it closed its connections).
  bool answers_within(std::chrono::milliseconds bound);

 private:
  DisplayWatch(xcb_connection_t* connection, Notice alarm);
  xcb_connection_t* connection_;  // owned
  Notice alarm_;
  // The process's shared memory segments, removed when it ends without unwinding.
  support::ExitCleanup shared_memory_;
};

// Marks for removal every System V shared memory segment the process created, whoever in it
// did; each goes once the last process attached to it detaches or ends. The X server's image
// transfers use such segments, and a segment not yet marked when the process ends without
// unwinding (std::_Exit after its display was lost) stays for good. The process's shmat marks
// each one as it is attached (shared_memory.h); what is left to this is a segment created and
// not yet attached by its maker, which a display lost at that moment never lets it attach (before
// shmat marked them, libobs's screen capture's outlived 1 of 100 serve endings of that kind).
// A watch registers this as a removal owed at such an end. Any thread; reads /proc/sysvipc/shm
// and allocates nothing.
void mark_process_shared_memory_for_removal() noexcept;

}  // namespace recorder::platform
