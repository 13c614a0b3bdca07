#include "platform/display_watch.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/x11_display.h"

namespace recorder::platform {
namespace {

// The watch connection's descriptor and its alarm for the handlers below; -1 while no watch
// is open.
std::atomic<int> watched_fd{-1};
std::atomic<int> raised_fd{-1};
// Set for good once the display was found gone: the process ends without it, and libobs's
// threads may still fault after the watch itself was closed.
std::atomic<bool> gone{false};

// Whether the display is gone: the X server closed the watch connection, or another thread
// met a broken connection first; waits up to five seconds for either. A server that is going
// away closes its clients' connections one after the other, and on a loaded machine the
// kernel may take the dying server off the CPU between two of them, so another thread may meet
// its own closed connection well before the watch's closes. Only calls that are safe in a
// signal handler.
bool display_gone() {
  if (gone.load()) return true;
  const int fd = watched_fd.load();
  if (fd < 0) return false;
  pollfd entries[] = {{fd, POLLRDHUP, 0}, {raised_fd.load(), POLLIN, 0}};
  if (::poll(entries, 2, 5000) > 0 && (entries[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    gone.store(true);
  }
  return gone.load();
}

// Marks the display gone for good and wakes the watch's owner, whichever thread met the
// loss first. Only calls that are safe in a signal handler.
void report_gone() {
  gone.store(true);
  const int fd = raised_fd.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
}

[[noreturn]] void park_forever() {
  for (;;) ::pause();
}

// See display_watch.h: a fault once the display is gone parks the thread for the rest of the
// process, which the main thread then ends in order; any other fault crashes as before.
void on_fault(int signal, siginfo_t*, void*) {
  if (display_gone()) {
    report_gone();
    park_forever();
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Xlib calls this on the thread whose connection broke, and ends the process with exit() once
// it returns. exit() runs the atexit handlers and static destructors while libobs's threads
// still run: Mesa's frees its EGL displays under the graphics thread, which then logs "Failed
// to make context current: EGL_BAD_DISPLAY", and the heap is corrupted (measured: the window
// reader's connection cut while the watch's stood, "malloc_consolidate(): unaligned fastbin
// chunk detected" and SIGABRT, with the display error never reported). A broken connection is
// the display lost, whether or not the watch's own has closed yet, so the thread hands the end
// to the watch's owner and parks. Only with no watch open does Xlib end the process.
int on_io_error(Display*) {
  if (watched_fd.load() < 0 && !gone.load()) return 0;
  report_gone();
  park_forever();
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

// One line of /proc/sysvipc/shm: "key shmid perms size cpid lpid nattch ...". Marks the
// segment for removal when `pid` created it.
void mark_if_created_by(const char* line, pid_t pid) {
  // key shmid perms size cpid ...: the key, permissions and size are skipped.
  int id = -1;
  int creator = 0;
  if (std::sscanf(line, "%*d %d %*o %*u %d", &id, &creator) != 2) return;
  if (creator == pid) ::shmctl(id, IPC_RMID, nullptr);
}

}  // namespace

void mark_process_shared_memory_for_removal() noexcept {
  const int fd = ::open("/proc/sysvipc/shm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const pid_t pid = ::getpid();
  // Lines are short (about 170 bytes); a line longer than the buffer is no segment's.
  char buffer[4096];
  std::size_t held = 0;
  bool header = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + held, sizeof(buffer) - 1 - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    buffer[held] = '\0';
    char* start = buffer;
    while (char* end = std::strchr(start, '\n')) {
      *end = '\0';
      if (!header) mark_if_created_by(start, pid);
      header = false;
      start = end + 1;
    }
    held = static_cast<std::size_t>(buffer + held - start);
    if (held == sizeof(buffer) - 1) held = 0;
    std::memmove(buffer, start, held);
  }
  ::close(fd);
}

DisplayWatch::DisplayWatch(xcb_connection_t* connection, Notice alarm)
    : connection_(connection),
      alarm_(std::move(alarm)),
      shared_memory_(&mark_process_shared_memory_for_removal) {}

std::expected<DisplayWatch, support::Error> DisplayWatch::open() {
  constexpr std::string_view kFailure = "failed to watch the X display";
  auto name = display_name();
  if (!name) return std::unexpected(std::move(name.error()).context(std::string(kFailure)));
  xcb_connection_t* connection = xcb_connect(name->c_str(), nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return std::unexpected(display_unreachable(*name).context(std::string(kFailure)));
  }
  auto alarm = Notice::open();
  if (!alarm) {
    xcb_disconnect(connection);
    return std::unexpected(std::move(alarm.error()).context(std::string(kFailure)));
  }
  raised_fd.store(alarm->fd());
  watched_fd.store(xcb_get_file_descriptor(connection));
  install_handlers();
  return DisplayWatch(connection, std::move(*alarm));
}

DisplayWatch::~DisplayWatch() {
  if (connection_ == nullptr) return;
  watched_fd.store(-1);
  raised_fd.store(-1);
  xcb_disconnect(connection_);
}

int DisplayWatch::fd() const {
  return xcb_get_file_descriptor(connection_);
}

bool DisplayWatch::lost() {
  alarm_.clear();
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
  if (xcb_connection_has_error(connection_) != 0) gone.store(true);
  return gone.load();
}

bool DisplayWatch::answers_within(std::chrono::milliseconds bound) {
  if (lost()) return false;
  const xcb_get_input_focus_cookie_t asked = xcb_get_input_focus(connection_);
  xcb_flush(connection_);  // a connection that breaks here has its error checked below
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, asked.sequence, &reply, &error) != 0) {
      std::free(reply);
      std::free(error);
      return true;
    }
    if (xcb_connection_has_error(connection_) != 0) {
      gone.store(true);
      return false;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      xcb_discard_reply(connection_, asked.sequence);
      return false;
    }
    const int watched[] = {fd()};
    wait_readable(watched, left);
  }
}

}  // namespace recorder::platform
