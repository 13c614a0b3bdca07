/*
 * Gathers monitors, adapters, the preferred adapter and the windows from a Platform, in that
 * order. Each of the first three failures is wrapped in a capability error of its own kind. The
 * no-monitors error is raised only after all four steps have run. The free functions without a
 * platform argument build a fresh Linux platform for each call and forward to it.
 * enumerate_windows instead calls list_display_windows directly, so unlike list_windows it can
 * fail, and its error gets its own context.
 */
#include "platform/probe.h"

#include "platform/x11_windows.h"

namespace recorder::platform {

using tolvar_transport::capability_error;
using Kind = tolvar_transport::CapabilityErrorKind;

std::expected<PlatformProbe, support::Error> probe_platform(Platform& platform) {
  auto monitors = platform.enumerate_monitors();
  if (!monitors)
    return std::unexpected(capability_error(Kind::Monitors, std::move(monitors.error())));
  auto adapters = platform.list_dxgi_adapters();
  if (!adapters) {
    return std::unexpected(capability_error(Kind::DisplayAdapters, std::move(adapters.error())));
  }
  auto preferred = platform.preferred_adapter();
  if (!preferred) {
    return std::unexpected(capability_error(Kind::PreferredAdapter, std::move(preferred.error())));
  }
  std::vector<WindowInfo> windows;
  // Only the WindowInfo of each ListedWindow is kept; the xid and instance are dropped.
  for (auto& window : platform.list_windows()) windows.push_back(std::move(window.info));
  // Checked only after the adapter steps and the window walk: on a machine without
  // monitors an adapter failure is what gets reported.
  if (monitors->empty()) return std::unexpected(tolvar_transport::no_monitors_error());
  return PlatformProbe{std::move(*monitors), std::move(*adapters), std::move(*preferred),
                       std::move(windows)};
}

std::expected<PlatformProbe, support::Error> probe_platform() {
  // The temporary unique_ptr lives until the full expression ends, so the reference stays valid
  // for the whole probe.
  return probe_platform(*make_linux_platform());
}

std::expected<std::vector<MonitorInfo>, support::Error> enumerate_monitors() {
  return make_linux_platform()->enumerate_monitors();
}

std::expected<std::vector<DxgiAdapterInfo>, support::Error> list_dxgi_adapters() {
  return make_linux_platform()->list_dxgi_adapters();
}

std::expected<DxgiAdapterInfo, support::Error> preferred_adapter() {
  return make_linux_platform()->preferred_adapter();
}

std::expected<std::vector<WindowInfo>, support::Error> enumerate_windows() {
  auto windows = list_display_windows();
  if (!windows) {
    return std::unexpected(std::move(windows.error()).context("failed to enumerate windows"));
  }
  std::vector<WindowInfo> out;
  for (auto& window : *windows) out.push_back(std::move(window.info));
  return out;
}

}  // namespace recorder::platform
