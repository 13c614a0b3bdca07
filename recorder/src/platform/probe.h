// The display probe: monitors, adapters, the preferred adapter and the capturable windows,
// gathered afresh on every call. The recorder controller runs it at start-up and the
// recorder on every capabilities refresh. Synchronous, stateless, any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/platform.h"

namespace recorder::platform {

struct PlatformProbe {
  std::vector<MonitorInfo> monitors;      // enumeration order
  std::vector<DxgiAdapterInfo> adapters;  // index order
  DxgiAdapterInfo preferred_adapter;      // one of `adapters`
  std::vector<WindowInfo> windows;        // sort_windows() order
};

enum class CapabilityErrorKind {
  Monitors,
  NoMonitors,
  DisplayAdapters,
  PreferredAdapter,
  VideoEncoders,
  AudioEncoders,
  ApplicationAudio,
};

// The error of the probe and of capability assembly: a fixed sentence over the failure
// that caused it (none for NoMonitors). The causes are kept as sentences, outermost
// first, so that errors of the OBS layer (encoder lists, application audio) fit as well.
class CapabilityError {
 public:
  explicit CapabilityError(CapabilityErrorKind kind, std::vector<std::string> causes = {})
      : kind_(kind), causes_(std::move(causes)) {}
  CapabilityError(CapabilityErrorKind kind, const PlatformError& cause)
      : kind_(kind), causes_(cause.chain()) {}

  CapabilityErrorKind kind() const { return kind_; }
  // The variant's fixed text, such as "failed to enumerate monitors".
  std::string_view message() const;
  const std::vector<std::string>& causes() const { return causes_; }
  // message() followed by the causes.
  std::vector<std::string> chain() const;
  // The chain joined by ": ".
  std::string to_string() const;

 private:
  CapabilityErrorKind kind_;
  std::vector<std::string> causes_;
};

std::string_view capability_error_text(CapabilityErrorKind kind);

// Runs the probe on `platform`: monitors, adapters, preferred adapter, windows, in this
// order; the first failure ends it. An empty monitor list fails with NoMonitors.
std::expected<PlatformProbe, CapabilityError> probe_platform(Platform& platform);

// The same operations on the Linux platform.
std::expected<PlatformProbe, CapabilityError> probe_platform();
std::expected<std::vector<MonitorInfo>, PlatformError> enumerate_monitors();
std::expected<std::vector<DxgiAdapterInfo>, PlatformError> list_dxgi_adapters();
std::expected<DxgiAdapterInfo, PlatformError> preferred_adapter();
// The capturable top-level windows, sorted; never fails (no display gives none).
std::vector<WindowInfo> enumerate_windows();

}  // namespace recorder::platform
