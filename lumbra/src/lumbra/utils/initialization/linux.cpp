/*
 * Connects libobs to an X11 display on Linux. XDisplayOwner opens a display, by explicit name or
 * from DISPLAY, and closes it when destroyed. enable_process_privileges hands the open display to
 * libobs with the X11 EGL platform and keeps ownership in the returned PlatformGuard.
 * primary_display_size opens a short-lived connection only to read the default screen's size.
 */
#include "lumbra/utils/initialization/linux.h"

#include <X11/Xlib.h>
#include <obs/obs-nix-platform.h>

#include <cstdlib>
#include <mutex>

namespace lumbra {
namespace {

// libobs's graphics thread and ours share the connection; Xlib must know before the
// first connection is made.
void init_xlib_threads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

}  // namespace

std::expected<XDisplayOwner, std::string> XDisplayOwner::open(
    const std::optional<std::string>& name) {
  init_xlib_threads();
  const char* env = std::getenv("DISPLAY");
  // An explicit name wins over DISPLAY; an empty explicit name gets the same "DISPLAY is not set"
  // error.
  std::string shown = name ? *name : (env ? env : "");
  if (shown.empty()) return std::unexpected(std::string("no X display: DISPLAY is not set"));
  Display* display = XOpenDisplay(shown.c_str());
  if (!display) return std::unexpected("cannot open the X display \"" + shown + "\"");
  return XDisplayOwner(display);
}

// Closes the display it held before taking the other's, and leaves the source empty so only one
// owner ever closes a display.
XDisplayOwner& XDisplayOwner::operator=(XDisplayOwner&& other) noexcept {
  if (this != &other) {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
    display_ = std::exchange(other.display_, nullptr);
  }
  return *this;
}

XDisplayOwner::~XDisplayOwner() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::expected<PlatformGuard, ObsWrapperError> enable_process_privileges(
    const std::optional<std::string>& display_name) {
  auto display = XDisplayOwner::open(display_name);
  if (!display) {
    return std::unexpected(ObsWrapperError::PlatformInitError(
        display.error() + "; libobs needs an X display to start"));
  }
  // libobs gets the raw display pointer while PlatformGuard keeps ownership, so the display stays
  // open as long as the guard lives.
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(display->get());
  return PlatformGuard(std::move(*display));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> primary_display_size(
    const std::optional<std::string>& display_name) {
  auto display = XDisplayOwner::open(display_name);
  // With no display, with_display_defaults falls back to 1920x1080; otherwise the connection
  // closes when `display` goes out of scope after the size is read.
  if (!display) return std::nullopt;
  auto* x = static_cast<Display*>(display->get());
  int screen = DefaultScreen(x);
  return std::pair<std::uint32_t, std::uint32_t>{
      static_cast<std::uint32_t>(DisplayWidth(x, screen)),
      static_cast<std::uint32_t>(DisplayHeight(x, screen))};
}

}  // namespace lumbra
