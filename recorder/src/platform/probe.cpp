/*
 * Runs the display probe on a Platform and turns each failed step into a CapabilityError, whose
 * fixed sentence comes from the kind-to-text table here. The steps run once each in sequence and
 * return at the first error, so later steps are never asked after a failure. The free functions
 * without a Platform argument call make_linux_platform again on every call, so nothing is kept
 * between calls.
 */
#include "platform/probe.h"

#include <fmt/format.h>

namespace recorder::platform {

std::string_view capability_error_text(CapabilityErrorKind kind) {
  switch (kind) {
    case CapabilityErrorKind::Monitors: return "failed to enumerate monitors";
    case CapabilityErrorKind::NoMonitors: return "no monitors found";
    case CapabilityErrorKind::DisplayAdapters: return "failed to enumerate display adapters";
    case CapabilityErrorKind::PreferredAdapter: return "failed to select preferred display adapter";
    case CapabilityErrorKind::VideoEncoders: return "failed to enumerate registered video encoders";
    case CapabilityErrorKind::AudioEncoders: return "failed to enumerate registered audio encoders";
    case CapabilityErrorKind::ApplicationAudio:
      return "failed to query application audio source registration";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer;
  // every named kind returns inside the switch.
  return "unknown capability error";
}

std::string_view CapabilityError::message() const {
  return capability_error_text(kind_);
}

support::Error CapabilityError::to_error() const {
  // A kind without a cause, such as NoMonitors, becomes a one-sentence chain; otherwise the fixed
  // sentence is set in front of the cause's sentences.
  if (!cause_) return support::Error::msg(std::string(message()));
  return cause_->context(std::string(message()));
}

std::expected<PlatformProbe, CapabilityError> probe_platform(Platform& platform) {
  auto monitors = platform.enumerate_monitors();
  if (!monitors)
    return std::unexpected(CapabilityError(CapabilityErrorKind::Monitors, monitors.error()));
  auto adapters = platform.list_dxgi_adapters();
  if (!adapters) {
    return std::unexpected(CapabilityError(CapabilityErrorKind::DisplayAdapters, adapters.error()));
  }
  auto preferred = platform.preferred_adapter();
  if (!preferred) {
    return std::unexpected(
        CapabilityError(CapabilityErrorKind::PreferredAdapter, preferred.error()));
  }
  std::vector<WindowInfo> windows;
  // Only the info part of each listed window is kept; the rest of each entry is dropped.
  for (auto& window : platform.list_windows()) windows.push_back(std::move(window.info));
  // Checked only after the adapter steps and the window walk: on a machine without
  // monitors an adapter failure is what gets reported.
  if (monitors->empty()) return std::unexpected(CapabilityError(CapabilityErrorKind::NoMonitors));
  return PlatformProbe{std::move(*monitors), std::move(*adapters), std::move(*preferred),
                       std::move(windows)};
}

std::expected<PlatformProbe, CapabilityError> probe_platform() {
  // The platform lives only for this full expression; the result holds values moved out of its
  // answers.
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

std::vector<WindowInfo> enumerate_windows() {
  std::vector<WindowInfo> out;
  // Same window walk as in probe_platform, on a platform made just for this call.
  for (auto& window : make_linux_platform()->list_windows()) out.push_back(std::move(window.info));
  return out;
}

}  // namespace recorder::platform
