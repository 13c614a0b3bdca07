// The X11 monitor enumeration behind Platform::enumerate_monitors.
//
// Monitors come from RandR 1.5 (XRRGetMonitors, active monitors only), else from the
// Xinerama screens, else the whole root window is one monitor. The order is the order the
// server reports, and a monitor's index is its position in it: the numbering the X11 screen
// capture (xshm_input) uses for its `screen` setting. Measured under Xvfb with a monitor
// added by `xrandr --setmonitor extra ... none`: XRRGetMonitors lists "extra" then "screen",
// and xshm_input offers "Screen extra" as screen 0 and "Screen screen" as screen 1.
// Runs on the thread that owns the XDisplay.
#pragma once

#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/x11_display.h"
#include "support/error_chain.h"

namespace recorder::platform {

// What identifies a monitor while its adapter is looked up: its first RandR output when it
// has one (a monitor made with `xrandr --setmonitor ... none` has none) and its position.
struct MonitorHandle {
  std::optional<RROutput> output;
  std::uint64_t position = 0;
};

struct MonitorAdapter {
  std::string adapter_name;
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
};

// The adapter showing the monitor and the monitor's output number on it. X11 does not tie
// monitors to render devices, so every monitor is shown by adapter 0 (the device that
// drives the X screen); the output number is the position of the monitor's RandR output in
// the screen's output list, else the monitor's own position.
std::expected<MonitorAdapter, support::Error> adapter_for_monitor(
    const XDisplay& display, const MonitorHandle& monitor,
    const std::filesystem::path& drm_dir = "/sys/class/drm");

std::expected<std::vector<MonitorInfo>, support::Error> enumerate_x11_monitors(
    const XDisplay& display, const std::filesystem::path& drm_dir = "/sys/class/drm");

}  // namespace recorder::platform
