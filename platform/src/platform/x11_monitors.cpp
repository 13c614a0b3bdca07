/*
 * Lists the X screen's monitors and finds the adapter and output number each is shown on.
 * enumerate_x11_monitors takes the first non-empty source among RandR 1.5 monitors, Xinerama
 * screens and the root window, marks one primary when the source named none, then numbers the
 * monitors in order and resolves each one's adapter through adapter_for_monitor. A Found keeps the
 * reported MonitorInfo beside the MonitorHandle that lookup needs. One failed adapter lookup fails
 * the whole list.
 */
#include "platform/x11_monitors.h"

#include <X11/extensions/Xinerama.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/drm_adapters.h"
#include "platform/unicode_text.h"

namespace recorder::platform {
namespace {

// The handle's output is set only by the RandR source; position is filled in while numbering.
struct Found {
  MonitorInfo info;
  MonitorHandle handle;
};

// Clamps X's signed sizes to unsigned fields: -5 becomes 0, 720 stays 720.
std::uint32_t non_negative(int value) {
  return value < 0 ? 0 : static_cast<std::uint32_t>(value);
}

// Empty for None or a failed lookup; the Xlib string is copied through lossy_utf8 and then freed.
std::string atom_name(Display* display, Atom atom) {
  if (atom == None) return {};
  char* name = XGetAtomName(display, atom);
  if (name == nullptr) return {};
  std::string out = lossy_utf8(name);
  XFree(name);
  return out;
}

// Both the extension and version 1.5 are needed for XRRGetMonitors: 1.4 fails, 1.5 and 2.0 pass.
bool has_randr_1_5(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XRRQueryExtension(display, &event_base, &error_base) &&
         XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

using ScreenResources = std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)>;

// The pointer is null when the request fails; callers test it before use.
ScreenResources screen_resources(const XDisplay& display) {
  return ScreenResources(XRRGetScreenResourcesCurrent(display.get(), display.root()),
                         &XRRFreeScreenResources);
}

// Fetches screen resources afresh on each call; the name is counted by nameLen rather than
// terminated.
std::string output_name(const XDisplay& display, RROutput output) {
  auto resources = screen_resources(display);
  if (!resources) return {};
  XRROutputInfo* info = XRRGetOutputInfo(display.get(), resources.get(), output);
  if (info == nullptr) return {};
  std::string name = lossy_utf8(std::string_view(info->name, static_cast<size_t>(info->nameLen)));
  XRRFreeOutputInfo(info);
  return name;
}

// True asks for active monitors only. The device id is the first output's name, else the monitor's
// own name, as for a monitor added with no outputs.
std::vector<Found> randr_monitors(const XDisplay& display) {
  std::vector<Found> out;
  if (!has_randr_1_5(display.get())) return out;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display.get(), display.root(), True, &count);
  if (monitors == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    Found f;
    f.info.display_name = atom_name(display.get(), m.name);
    if (m.noutput > 0) {
      f.handle.output = m.outputs[0];
      f.info.device_id = output_name(display, m.outputs[0]);
    }
    if (f.info.device_id.empty()) f.info.device_id = f.info.display_name;
    f.info.x = m.x;
    f.info.y = m.y;
    f.info.width = non_negative(m.width);
    f.info.height = non_negative(m.height);
    f.info.is_primary = m.primary != 0;
    out.push_back(std::move(f));
  }
  XRRFreeMonitors(monitors);
  return out;
}

// Xinerama names no primary and no outputs; settle_primary chooses the primary later.
std::vector<Found> xinerama_monitors(const XDisplay& display) {
  std::vector<Found> out;
  if (!XineramaIsActive(display.get())) return out;
  int count = 0;
  XineramaScreenInfo* screens = XineramaQueryScreens(display.get(), &count);
  if (screens == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    Found f;
    f.info.display_name = fmt::format("xinerama-{}", screens[i].screen_number);
    f.info.device_id = f.info.display_name;
    f.info.x = screens[i].x_org;
    f.info.y = screens[i].y_org;
    f.info.width = non_negative(screens[i].width);
    f.info.height = non_negative(screens[i].height);
    out.push_back(std::move(f));
  }
  XFree(screens);
  return out;
}

// The last fallback: one monitor named by the display string, sized as the default screen, always
// primary.
std::vector<Found> root_monitor(const XDisplay& display) {
  Display* d = display.get();
  int screen = DefaultScreen(d);
  Found f;
  f.info.display_name = DisplayString(d);
  f.info.device_id = fmt::format("screen-{}", screen);
  f.info.width = non_negative(DisplayWidth(d, screen));
  f.info.height = non_negative(DisplayHeight(d, screen));
  f.info.is_primary = true;
  return {std::move(f)};
}

// RandR leaves the primary flag unset until someone picks a primary output (Xvfb never
// does), and Xinerama has none. Like Windows, whose primary monitor always has its top-left
// corner at (0, 0), the monitor at the origin is then the primary one, else the first.
void settle_primary(std::vector<Found>& found) {
  // E.g. monitors at (640, 360) and (0, 0), neither flagged: the second becomes primary; with no
  // monitor at the origin the first does.
  if (found.empty()) return;
  if (std::any_of(found.begin(), found.end(), [](const Found& f) { return f.info.is_primary; })) {
    return;
  }
  auto origin = std::find_if(found.begin(), found.end(),
                             [](const Found& f) { return f.info.x == 0 && f.info.y == 0; });
  (origin != found.end() ? *origin : found.front()).info.is_primary = true;
}

}  // namespace

// Fails only when the DRM adapters cannot be listed; the first listed adapter is used for every
// monitor.
std::expected<MonitorAdapter, support::Error> adapter_for_monitor(
    const XDisplay& display, const MonitorHandle& monitor, const std::filesystem::path& drm_dir) {
  auto adapters = list_drm_adapters(drm_dir);
  if (!adapters) return std::unexpected(std::move(adapters.error()));
  MonitorAdapter out{adapters->front().name, adapters->front().index,
                     static_cast<std::uint32_t>(monitor.position)};
  // A monitor without an output, or whose output is not in the current resource list, keeps its
  // position as output number; an output found at outputs[2] gives 2.
  if (monitor.output) {
    if (auto resources = screen_resources(display)) {
      for (int i = 0; i < resources->noutput; ++i) {
        if (resources->outputs[i] == *monitor.output)
          out.output_index = static_cast<std::uint32_t>(i);
      }
    }
  }
  return out;
}

// A source is used only when the ones before it found nothing, so RandR monitors are never mixed
// with Xinerama screens.
std::expected<std::vector<MonitorInfo>, support::Error> enumerate_x11_monitors(
    const XDisplay& display, const std::filesystem::path& drm_dir) {
  std::vector<Found> found = randr_monitors(display);
  if (found.empty()) found = xinerama_monitors(display);
  if (found.empty()) found = root_monitor(display);
  settle_primary(found);
  std::vector<MonitorInfo> monitors;
  for (auto& f : found) {
    // Position is set before the adapter lookup, which falls back to it as the output number.
    f.info.index = monitors.size();
    f.handle.position = f.info.index;
    // Reached only when the source gave no name, e.g. the RandR output and monitor names both came
    // back empty.
    if (f.info.device_id.empty()) f.info.device_id = fmt::format("monitor-{}", f.info.index);
    auto adapter = adapter_for_monitor(display, f.handle, drm_dir);
    if (!adapter) {
      return std::unexpected(
          std::move(adapter.error()).context("failed to resolve monitor DXGI adapter"));
    }
    f.info.adapter_name = std::move(adapter->adapter_name);
    f.info.adapter_index = adapter->adapter_index;
    f.info.output_index = adapter->output_index;
    monitors.push_back(std::move(f.info));
  }
  return monitors;
}

}  // namespace recorder::platform
