// The display probe: monitors, adapters, the preferred adapter and the capturable windows,
// gathered afresh on every call. The recorder controller runs it at start-up and the
// recorder on every capabilities refresh. Synchronous, stateless, any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/error_chain.h"
#include "tolvar_transport/error_code.h"

namespace recorder::platform {

struct PlatformProbe {
  std::vector<MonitorInfo> monitors;      // enumeration order
  std::vector<DxgiAdapterInfo> adapters;  // index order
  DxgiAdapterInfo preferred_adapter;      // one of `adapters`
  std::vector<WindowInfo> windows;        // sort_windows() order
};

// Runs the probe on `platform`: monitors, adapters, preferred adapter, windows, in this
// order; the first failure ends it. An empty monitor list fails with NoMonitors. A failure
// is an error chain whose outermost layer is a tolvar_transport::CapabilityError (Monitors,
// DisplayAdapters, PreferredAdapter or NoMonitors) over the platform's own error.
std::expected<PlatformProbe, support::Error> probe_platform(Platform& platform);

// The same operations on the Linux platform.
std::expected<PlatformProbe, support::Error> probe_platform();
std::expected<std::vector<MonitorInfo>, support::Error> enumerate_monitors();
std::expected<std::vector<DxgiAdapterInfo>, support::Error> list_dxgi_adapters();
std::expected<DxgiAdapterInfo, support::Error> preferred_adapter();
// The capturable top-level windows, sorted; fails when the display cannot be opened.
std::expected<std::vector<WindowInfo>, support::Error> enumerate_windows();

}  // namespace recorder::platform
