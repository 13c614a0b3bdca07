// Settings resolution: turns the client's settings into concrete choices (sizes, frame
// rate, adapter, audio devices, output descriptor, encoders) tested against the
// capabilities of this moment. Every problem becomes a diagnostic with a dotted path; one
// pass reports all of them. Warnings let the settings through, any error makes them
// invalid. Pure functions over the settings and a capabilities copy; the `Recorder` runs
// them on the worker thread after refreshing its capabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "recorder/encoders/resolution.h"
#include "recorder/settings/diagnostics.h"
#include "tolvar_transport/capabilities.h"
#include "tolvar_transport/resolved_settings.h"
#include "tolvar_transport/settings.h"

namespace recorder {

struct NativeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const NativeSize&) const = default;
};

// What scene preparation creates the capture source from: the target settings as
// requested, the chosen monitor for a monitor target, and a monitor's native size.
struct CapturePlan {
  tolvar_transport::TargetSettings target;
  std::optional<tolvar_transport::MonitorTarget> monitor;  // index and device id
  std::optional<NativeSize> native_size;                   // monitor targets only
};

// Settings that resolved without an error diagnostic.
struct SettingsResolution {
  CapturePlan capture;
  tolvar_transport::ResolvedRecorderSettings resolved;
  EncoderPlan encoders;
  Diagnostics warnings;  // every diagnostic raised, all warnings, in order
};

// Settings with at least one error diagnostic: every diagnostic raised, in order.
struct InvalidSettings {
  Diagnostics diagnostics;
};

using ResolutionOutcome = std::variant<SettingsResolution, InvalidSettings>;

// Resolves `settings` against `capabilities`. Logs nothing.
ResolutionOutcome resolve_against(const tolvar_transport::RecorderSettings& settings,
                                  const tolvar_transport::RecorderCapabilities& capabilities);

// Whether a requested window {title, class, exe} names a listed one: each non-empty
// requested field must equal the listed field byte for byte; empty fields match anything.
bool window_matches(std::string_view title, std::string_view class_name, std::string_view exe,
                    std::string_view listed_title, std::string_view listed_class,
                    std::string_view listed_exe);

}  // namespace recorder
