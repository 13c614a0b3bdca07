// The Linux implementation of the platform interface.
#include <utility>

#include "platform/drm_adapters.h"
#include "platform/platform.h"
#include "platform/x11_display.h"
#include "platform/x11_monitors.h"
#include "platform/x11_windows.h"

namespace recorder::platform {
namespace {

// Monitor enumeration opens a display of its own on every call. The adapter calls hand back the
// DRM results under the interface's DXGI names.
class LinuxPlatform final : public Platform {
 public:
  std::expected<std::vector<MonitorInfo>, support::Error> enumerate_monitors() override {
    auto display = XDisplay::open();
    if (!display) {
      // Both failures, opening the display and enumerating, get the same context message.
      return std::unexpected(std::move(display.error()).context("failed to enumerate monitors"));
    }
    auto monitors = enumerate_x11_monitors(*display);
    if (!monitors) {
      return std::unexpected(std::move(monitors.error()).context("failed to enumerate monitors"));
    }
    return monitors;
  }

  std::expected<std::vector<DxgiAdapterInfo>, support::Error> list_dxgi_adapters() override {
    return list_drm_adapters();
  }

  std::expected<DxgiAdapterInfo, support::Error> preferred_adapter() override {
    return preferred_drm_adapter();
  }

  std::vector<ListedWindow> list_windows() override {
    // No display, no windows: the monitor enumeration reports the display's failure.
    auto windows = list_display_windows();
    // A failure becomes an empty list, so listing windows never fails.
    if (!windows) return {};
    return std::move(*windows);
  }
};

}  // namespace

std::unique_ptr<Platform> make_linux_platform() {
  // The object holds no state, so each call returns an independent one.
  return std::make_unique<LinuxPlatform>();
}

}  // namespace recorder::platform
