#include "platform/display_watch.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/x11_display.h"

namespace recorder::platform {
namespace {

// The watch connection's descriptor for the handlers below; -1 while no watch is open.
std::atomic<int> watched_fd{-1};
// Set for good once the display was found gone: the process ends without it, and libobs's
// threads may still fault after the watch itself was closed.
std::atomic<bool> gone{false};

// Whether the X server has closed the watch connection, waiting up to a second for it: a
// server that is going away closes its clients' connections one after the other, so another
// thread may meet its own closed connection a moment before the watch's closes. Only calls
// that are safe in a signal handler.
bool display_gone() {
  if (gone.load()) return true;
  const int fd = watched_fd.load();
  if (fd < 0) return false;
  pollfd entry{fd, POLLRDHUP, 0};
  if (::poll(&entry, 1, 1000) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    gone.store(true);
  }
  return gone.load();
}

[[noreturn]] void park_forever() {
  for (;;) ::pause();
}

// See display_watch.h: a fault once the display is gone parks the thread for the rest of the
// process, which the main thread then ends in order; any other fault crashes as before.
void on_fault(int signal, siginfo_t*, void*) {
  if (display_gone()) park_forever();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Xlib ends the process (exit, from whichever thread noticed) when this handler returns.
int on_io_error(Display*) {
  if (display_gone()) park_forever();
  return 0;
}

void install_handlers() {
  struct sigaction action {};
  action.sa_sigaction = &on_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
  ::sigaction(SIGBUS, &action, nullptr);
  XSetIOErrorHandler(&on_io_error);
}

}  // namespace

std::expected<DisplayWatch, support::Error> DisplayWatch::open() {
  constexpr std::string_view kFailure = "failed to watch the X display";
  auto name = display_name();
  if (!name) return std::unexpected(std::move(name.error()).context(std::string(kFailure)));
  xcb_connection_t* connection = xcb_connect(name->c_str(), nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return std::unexpected(display_unreachable(*name).context(std::string(kFailure)));
  }
  watched_fd.store(xcb_get_file_descriptor(connection));
  install_handlers();
  return DisplayWatch(connection);
}

DisplayWatch::~DisplayWatch() {
  if (connection_ == nullptr) return;
  watched_fd.store(-1);
  xcb_disconnect(connection_);
}

int DisplayWatch::fd() const {
  return xcb_get_file_descriptor(connection_);
}

bool DisplayWatch::lost() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
  if (xcb_connection_has_error(connection_) != 0) gone.store(true);
  return gone.load();
}

}  // namespace recorder::platform
