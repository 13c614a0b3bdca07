// Platform set-up before libobs starts, on Linux: the X display libobs renders through.
//
// libobs 29 on Linux needs its platform (X11 with EGL) and an open X display set before
// obs_startup; without a reachable display libobs itself would crash, so start-up checks
// the display first and fails with a clear error instead. Windows's process privileges
// have nothing to match here: nothing is enabled and nothing is logged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "lumbra/error.h"

namespace lumbra {

// Owns one Xlib connection; XCloseDisplay on release. Move-only.
class XDisplayOwner {
 public:
  // `name` nullopt: the display DISPLAY names. The error text says which display failed.
  static std::expected<XDisplayOwner, std::string> open(const std::optional<std::string>& name);

  XDisplayOwner(XDisplayOwner&& other) noexcept
      : display_(std::exchange(other.display_, nullptr)) {}
  XDisplayOwner& operator=(XDisplayOwner&& other) noexcept;
  XDisplayOwner(const XDisplayOwner&) = delete;
  XDisplayOwner& operator=(const XDisplayOwner&) = delete;
  ~XDisplayOwner();

  void* get() const { return display_; }  // the Xlib Display*
  // Leaves the connection open for the rest of the process: libobs, once started and not
  // shut down, may use the display at any time.
  void keep_open_for_process() { display_ = nullptr; }

 private:
  explicit XDisplayOwner(void* display) : display_(display) {}
  void* display_;  // Display*, owned
};

// The platform guard: held by the OBS thread from start-up until the thread ends, after
// libobs has shut down, because libobs's graphics keep using the display until then.
class PlatformGuard {
 public:
  explicit PlatformGuard(XDisplayOwner display) : display_(std::move(display)) {}
  // After a failed start-up libobs is not shut down, so the display must outlive the guard.
  void keep_display_open() { display_.keep_open_for_process(); }

 private:
  XDisplayOwner display_;
};

// Opens the display and hands it to libobs with the X11 EGL platform. On the OBS thread,
// before obs_startup. No display: PlatformInitError naming the display.
std::expected<PlatformGuard, ObsWrapperError> enable_process_privileges(
    const std::optional<std::string>& display_name);

// The size of the X screen (the primary display), or nullopt when no display is reachable.
std::optional<std::pair<std::uint32_t, std::uint32_t>> primary_display_size(
    const std::optional<std::string>& display_name);

}  // namespace lumbra
