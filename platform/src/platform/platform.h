// The platform interface: what the recorder needs to know about the machine's displays,
// adapters and windows. One Linux implementation (X11, /sys/class/drm, procfs) sits
// behind it; tests put fakes in its place to provoke failures.
//
// Every operation is synchronous, keeps no state between calls and runs on the calling
// thread; two calls may run at once on different threads (each opens its own X
// connection).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "support/error_chain.h"

namespace recorder::platform {

// One monitor. `index` is the monitor's position in the enumeration and also the `screen`
// number the X11 screen capture takes for the same monitor.
struct MonitorInfo {
  std::uint64_t index = 0;
  std::string device_id = {};  // RandR output (or monitor) name; never empty
  std::string display_name = {};
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  std::uint32_t adapter_index = 0;
  std::string adapter_name = {};
  std::uint32_t output_index = 0;

  bool operator==(const MonitorInfo&) const = default;
};

// One display adapter: a DRM render device, or the software renderer where there is none.
// The name keeps the type name the recording core knows it by.
struct DxgiAdapterInfo {
  std::uint32_t index = 0;
  std::string name;

  bool operator==(const DxgiAdapterInfo&) const = default;
};

// A capturable top-level window as the recorder's settings name it.
struct WindowInfo {
  std::string title;
  std::string class_name;  // the window class ("class" in settings and JSON)
  std::string exe;         // base name of the process's executable

  bool operator==(const WindowInfo&) const = default;
};

// A window together with what the X11 window capture needs to name it: the window id and
// the first string of WM_CLASS (the instance name), which that capture puts in the class
// place of its window value (xclock's is "xclock" where the class is "XClock").
struct ListedWindow {
  std::uint64_t xid = 0;
  WindowInfo info;
  std::string instance;

  bool operator==(const ListedWindow&) const = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Every monitor in enumeration order, with its adapter fields filled.
  virtual std::expected<std::vector<MonitorInfo>, support::Error> enumerate_monitors() = 0;
  // Every adapter in index order; never empty on success.
  virtual std::expected<std::vector<DxgiAdapterInfo>, support::Error> list_dxgi_adapters() = 0;
  // The adapter the recorder should render on; its index names its entry in
  // list_dxgi_adapters().
  virtual std::expected<DxgiAdapterInfo, support::Error> preferred_adapter() = 0;
  // The capturable top-level windows in the order of sort_windows(); never fails: windows
  // that cannot be read (or vanish while being read) are left out, and with no display the
  // list is empty.
  virtual std::vector<ListedWindow> list_windows() = 0;
};

// The Linux implementation (X11 display from DISPLAY). Stateless; any thread.
std::unique_ptr<Platform> make_linux_platform();

}  // namespace recorder::platform
