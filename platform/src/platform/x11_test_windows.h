// Test helper: real X windows with chosen titles, classes and hints, made on a connection of
// their own (as another client would), destroyed with the helper. Tests only.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace recorder::platform::testing {

struct WindowSpec {
  std::string title = {};  // _NET_WM_NAME (UTF-8) and WM_NAME; empty: neither
  std::string instance = "tolvar-test";
  std::string class_name = "TolvarTest";
  bool map = true;
  bool override_redirect = false;
  bool transient = false;        // WM_TRANSIENT_FOR the root window
  std::string window_type = {};  // e.g. "_NET_WM_WINDOW_TYPE_UTILITY"
  bool net_wm_name = true;       // false: the title is in WM_NAME alone, as Latin-1 bytes
  int x = 10, y = 10;
  unsigned width = 120;
  unsigned height = 80;
  std::optional<unsigned long> background = {};  // a pixel value (0xRRGGBB on the harness)
  std::optional<long> pid = {};                  // _NET_WM_PID
};

class TestWindows {
 public:
  TestWindows() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("tests need DISPLAY (run in the harness)");
  }
  ~TestWindows() {
    for (Window w : windows_) XDestroyWindow(display_, w);
    XCloseDisplay(display_);
  }
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

  Window create(const WindowSpec& spec) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = spec.override_redirect;
    unsigned long mask = CWOverrideRedirect;
    if (spec.background) {
      attributes.background_pixel = *spec.background;
      mask |= CWBackPixel;
    }
    Window root = DefaultRootWindow(display_);
    Window w = XCreateWindow(display_, root, spec.x, spec.y, spec.width, spec.height, 0,
                             CopyFromParent, InputOutput, CopyFromParent, mask, &attributes);
    if (spec.pid) {
      XChangeProperty(display_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&*spec.pid), 1);
    }
    if (!spec.title.empty()) {
      XStoreName(display_, w, spec.title.c_str());
      if (spec.net_wm_name) {
        XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(spec.title.data()),
                        static_cast<int>(spec.title.size()));
      }
    }
    std::string instance = spec.instance;
    std::string class_name = spec.class_name;
    XClassHint hint{instance.data(), class_name.data()};
    XSetClassHint(display_, w, &hint);
    if (spec.transient) XSetTransientForHint(display_, w, root);
    if (!spec.window_type.empty()) {
      Atom type = atom(spec.window_type.c_str());
      XChangeProperty(display_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
    }
    if (spec.map) XMapWindow(display_, w);
    XSync(display_, False);
    windows_.push_back(w);
    return w;
  }

  void resize(Window w, unsigned width, unsigned height) {
    XResizeWindow(display_, w, width, height);
    XSync(display_, False);
  }

  void unmap(Window w) {
    XUnmapWindow(display_, w);
    XSync(display_, False);
  }

  void map(Window w) {
    XMapWindow(display_, w);
    XSync(display_, False);
  }

  // Puts the pointer at (x, y) inside `w`.
  void point_at(Window w, int x, int y) {
    XWarpPointer(display_, None, w, 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

  void destroy(Window w) {
    XDestroyWindow(display_, w);
    XSync(display_, False);
    std::erase(windows_, w);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  Display* display_;
  std::vector<Window> windows_;
};

// Polls `condition` until it holds or about thirty seconds have passed; the window manager
// maps and lists new windows asynchronously.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace recorder::platform::testing
