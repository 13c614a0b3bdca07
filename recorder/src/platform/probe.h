// The display probe: monitors, adapters, the preferred adapter and the capturable windows,
// gathered afresh on every call. The recorder controller runs it at start-up and the
// recorder on every capabilities refresh. Synchronous, stateless, any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/error_chain.h"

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
// that caused it (none for NoMonitors). Capability assembly builds the encoder and
// application-audio kinds with the OBS layer's error as the cause.
class CapabilityError {
 public:
  explicit CapabilityError(CapabilityErrorKind kind, std::optional<support::Error> cause = {})
      : kind_(kind), cause_(std::move(cause)) {}

  CapabilityErrorKind kind() const { return kind_; }
  // The variant's fixed text, such as "failed to enumerate monitors".
  std::string_view message() const;
  const std::optional<support::Error>& cause() const { return cause_; }
  // As an error chain: message() over the cause's sentences.
  support::Error to_error() const;
  // The chain joined by ": ".
  std::string to_string() const { return to_error().to_string(); }

 private:
  CapabilityErrorKind kind_;
  std::optional<support::Error> cause_;
};

std::string_view capability_error_text(CapabilityErrorKind kind);

// Runs the probe on `platform`: monitors, adapters, preferred adapter, windows, in this
// order; the first failure ends it. An empty monitor list fails with NoMonitors.
std::expected<PlatformProbe, CapabilityError> probe_platform(Platform& platform);

// The same operations on the Linux platform.
std::expected<PlatformProbe, CapabilityError> probe_platform();
std::expected<std::vector<MonitorInfo>, support::Error> enumerate_monitors();
std::expected<std::vector<DxgiAdapterInfo>, support::Error> list_dxgi_adapters();
std::expected<DxgiAdapterInfo, support::Error> preferred_adapter();
// The capturable top-level windows, sorted; never fails (no display gives none).
std::vector<WindowInfo> enumerate_windows();

}  // namespace recorder::platform
