// The owner of one X connection opened by the platform layer, and the X error handler
// that keeps a window vanishing mid-query from ending the process.
//
// Xlib's default error handler exits the process on any protocol error, and a window can
// be destroyed between listing it and reading its properties (BadWindow). Every
// connection opened here is registered with a process-wide handler that swallows the
// errors of our connections (the failing call then reports failure) and hands errors of
// other connections (libobs's) to whatever handler was installed before ours.
//
// An XDisplay belongs to the thread that opened it; it is move-only and closes the
// connection when dropped.
#pragma once

#include <X11/Xlib.h>

#include <expected>
#include <string>
#include <string_view>

#include "support/error_chain.h"

namespace recorder::platform {

// The display DISPLAY names; fails with "DISPLAY is not set" when it names none.
std::expected<std::string, support::Error> display_name();

// The failure of a connection to `name` that could not be made.
support::Error display_unreachable(std::string_view name);

class XDisplay {
 public:
  // Opens the display named by DISPLAY. Fails when DISPLAY is unset or unreachable.
  static std::expected<XDisplay, support::Error> open();

  XDisplay(XDisplay&& other) noexcept : display_(other.display_) { other.display_ = nullptr; }
  XDisplay& operator=(XDisplay&& other) noexcept;
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay();

  // Not owned by the caller; valid while this XDisplay lives.
  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // Protocol errors swallowed on this connection so far.
  static unsigned long swallowed_errors(Display* display);

 private:
  explicit XDisplay(Display* display) : display_(display) {}
  void close();

  Display* display_ = nullptr;
};

}  // namespace recorder::platform
