/*
 * Turns the X server's top-level windows into ListedWindow records for the window list.
 * candidate_windows takes the ids from the root's _NET_CLIENT_LIST, or the root's children when
 * that property is absent. list_windows_of passes each id to read_window and sorts what survives,
 * and list_display_windows opens a display and chains both. read_window applies its filters in
 * turn and gives up at the first that fails, so title, class, pid and executable are only read for
 * windows that passed the earlier checks. The helpers in the anonymous namespace each read one
 * property, and every Xlib allocation they receive is freed through XPtr.
 */
#include "platform/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unicode_text.h"
#include "platform/window_sort.h"

namespace recorder::platform {
namespace {

// Deleter for memory that Xlib hands out, so an XPtr frees it with XFree on every return path.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// One property's raw value. For format 32 Xlib hands out an array of `long` (8 bytes on
// x86-64), not of 32-bit items.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  XPtr<unsigned char> data;
};

std::optional<Property> get_property(Display* display, Window window, Atom name, Atom type) {
  Property p;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  // 1 MiB of property data is far beyond any title or client list.
  int status = XGetWindowProperty(display, window, name, 0, 1L << 18, False, type, &p.type,
                                  &p.format, &p.count, &bytes_after, &data);
  // Taken into ownership before the status check, so data that comes back with a failing or empty
  // result is still freed.
  p.data.reset(data);
  // A type of None means the window has no such property; the caller then gets nothing, just as on
  // an error.
  if (status != Success || p.type == None || p.data == nullptr) return std::nullopt;
  return p;
}

Atom atom(Display* display, const char* name) {
  return XInternAtom(display, name, False);
}

bool is_tool_type(Display* display, Window window) {
  auto types = get_property(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
  // The type list must be 32-bit atoms; a missing or malformed property counts as a normal window.
  if (!types || types->format != 32) return false;
  static constexpr std::array kToolTypes = {
      "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_TOOLBAR",
      "_NET_WM_WINDOW_TYPE_MENU",          "_NET_WM_WINDOW_TYPE_DOCK",
      "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_SPLASH",
      "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
      "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION",
  };
  const auto* items = reinterpret_cast<const long*>(types->data.get());
  for (unsigned long i = 0; i < types->count; ++i) {
    for (const char* tool : kToolTypes) {
      // A window that lists several types is a tool if any one of them is in kToolTypes; each name
      // is interned on this display for the comparison.
      if (static_cast<Atom>(items[i]) == atom(display, tool)) return true;
    }
  }
  return false;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Latin-1 code points equal their byte values, so each byte from 0x80 up becomes two bytes:
      // 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string read_title(Display* display, Window window) {
  Atom utf8 = atom(display, "UTF8_STRING");
  // _NET_WM_NAME, read as UTF8_STRING with 8-bit format, wins over WM_NAME; lossy_utf8 copes with
  // whatever bytes it holds.
  if (auto name = get_property(display, window, atom(display, "_NET_WM_NAME"), utf8);
      name && name->format == 8) {
    return lossy_utf8({reinterpret_cast<const char*>(name->data.get()), name->count});
  }
  XTextProperty text{};
  if (XGetWMName(display, window, &text) == 0 || text.value == nullptr) return {};
  XPtr<unsigned char> owned(text.value);
  std::string_view bytes(reinterpret_cast<const char*>(text.value), text.nitems);
  // WM_NAME is decoded by its declared encoding: STRING as Latin-1, UTF8_STRING as it is, and
  // anything else through Xlib's conversion below.
  if (text.encoding == XA_STRING) return latin1_to_utf8(bytes);
  if (text.encoding == utf8) return lossy_utf8(bytes);
  char** list = nullptr;
  int count = 0;
  // A negative status is a failure; zero or a positive count of unconvertible characters still
  // yields a list, whose pieces are joined into one title.
  if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list != nullptr) {
    std::string out;
    for (int i = 0; i < count; ++i) out += list[i];
    XFreeStringList(list);
    return lossy_utf8(out);
  }
  // When conversion fails, the raw bytes are kept after lossy_utf8 cleans them, so the title is
  // not lost.
  return lossy_utf8(bytes);
}

struct WmClass {
  std::string instance;
  std::string class_name;
};

WmClass read_class(Display* display, Window window) {
  XClassHint hint{};
  // Without WM_CLASS both fields stay empty, and read_window then treats the window as not
  // capturable.
  if (XGetClassHint(display, window, &hint) == 0) return {};
  XPtr<char> name(hint.res_name);
  XPtr<char> cls(hint.res_class);
  return {name ? lossy_utf8(name.get()) : std::string(),
          cls ? lossy_utf8(cls.get()) : std::string()};
}

// The owning process: _NET_WM_PID as the client states it, else the X server's own
// record of the client's connection (XRes), which needs no help from the client (xclock
// and other plain Xt programs never set _NET_WM_PID).
std::optional<pid_t> read_pid(Display* display, Window window) {
  if (auto pid = get_property(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
      pid && pid->format == 32 && pid->count == 1) {
    // Format 32 data arrives as a long; a zero or negative pid is ignored, so the XRes lookup is
    // tried next.
    long value = *reinterpret_cast<const long*>(pid->data.get());
    if (value > 0) return static_cast<pid_t>(value);
  }
  int event_base = 0;
  int error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  // Asks the server for the pid of the client connection that created `window`.
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<pid_t> out;
  // The first positive PID entry is taken, and the loop stops once `out` is set.
  for (long i = 0; i < count && !out; ++i) {
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
      pid_t pid = XResGetClientPid(&values[i]);
      if (pid > 0) out = pid;
    }
  }
  // Freed on both the found and the not-found paths.
  XResClientIdsDestroy(count, values);
  return out;
}

std::optional<std::string> read_exe(pid_t pid) {
  std::array<char, 4096> buffer{};
  // readlink does not terminate the buffer, so only the first n bytes are used; n <= 0 means the
  // process is gone or its link cannot be read.
  ssize_t n = readlink(fmt::format("/proc/{}/exe", pid).c_str(), buffer.data(), buffer.size());
  if (n <= 0) return std::nullopt;
  std::string_view path(buffer.data(), static_cast<size_t>(n));
  // The kernel marks a binary that was deleted or replaced since the process started
  // (an updated program still running) this way; the window still belongs to that program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  auto slash = path.rfind('/');
  // Only the file name is kept: "/usr/bin/xclock (deleted)" becomes "xclock".
  return lossy_utf8(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::expected<std::vector<ListedWindow>, support::Error> list_display_windows() {
  auto display = XDisplay::open();
  if (!display) return std::unexpected(std::move(display.error()));
  return list_windows_of(*display, candidate_windows(*display));
}

std::vector<Window> candidate_windows(const XDisplay& display) {
  Display* d = display.get();
  if (auto list = get_property(d, display.root(), atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
      list && list->format == 32) {
    // Window ids come as longs, one per array entry, and are copied in the window manager's order.
    const auto* items = reinterpret_cast<const long*>(list->data.get());
    return std::vector<Window>(items, items + list->count);
  }
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // When the root has no _NET_CLIENT_LIST, its direct children are used instead; if that query
  // fails the list is empty.
  if (XQueryTree(d, display.root(), &root_return, &parent, &children, &count) == 0) return {};
  XPtr<Window> owned(children);
  return children != nullptr ? std::vector<Window>(children, children + count)
                             : std::vector<Window>();
}

std::optional<ListedWindow> read_window(const XDisplay& display, Window window) {
  Display* d = display.get();
  XWindowAttributes attributes{};
  // A window that no longer exists fails here and is left out, and the walk goes on with the next
  // candidate.
  if (XGetWindowAttributes(d, window, &attributes) == 0) return std::nullopt;
  // IsViewable needs the window and all its ancestors mapped; override-redirect windows are ones
  // the window manager does not manage.
  if (attributes.map_state != IsViewable || attributes.override_redirect) return std::nullopt;
  Window owner = None;
  // Any WM_TRANSIENT_FOR hint excludes the window, whichever window it names as owner.
  if (XGetTransientForHint(d, window, &owner) != 0) return std::nullopt;
  if (is_tool_type(d, window)) return std::nullopt;
  std::string title = read_title(d, window);
  if (title.empty()) return std::nullopt;
  WmClass wm_class = read_class(d, window);
  if (wm_class.class_name.empty()) return std::nullopt;
  // A window whose process or executable cannot be found is left out, because the listing needs
  // the exe name.
  auto pid = read_pid(d, window);
  if (!pid) return std::nullopt;
  auto exe = read_exe(*pid);
  if (!exe) return std::nullopt;
  return ListedWindow{window,
                      {std::move(title), std::move(wm_class.class_name), std::move(*exe)},
                      std::move(wm_class.instance)};
}

std::vector<ListedWindow> list_windows_of(const XDisplay& display,
                                          std::span<const Window> candidates) {
  std::vector<ListedWindow> out;
  for (Window window : candidates) {
    if (auto listed = read_window(display, window)) out.push_back(std::move(*listed));
  }
  // The result follows sort_windows' order, not the order of the candidates.
  sort_windows(out);
  return out;
}

}  // namespace recorder::platform
