// The one table that names capture plugin types.
//
// The recorder's settings describe captures as their Windows sources know them (monitor,
// window and game capture, WASAPI audio). Each kind maps here to the libobs type created
// on this machine and to the settings keys that type reads besides the Windows keys the
// recorder writes anyway, so a scene's settings read the same on every platform. Kinds
// without a Linux type are reported unavailable (game capture of a fullscreen or hotkey
// window) or unsupported (per-application audio) by the caller.
//
// Nothing else in the code names a plugin type. No libobs here: types are texts and
// settings are key/value lists. Pure functions, any thread, except find_capture_window,
// which walks the windows through a Platform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "platform/window_capture_path.h"

namespace recorder::platform {

enum class CaptureKind {
  Monitor,
  Window,
  GameWindow,         // game capture, mode `window`
  GameAnyFullscreen,  // game capture, mode `any_fullscreen`
  GameHotkey,         // game capture, mode `hotkey`
  DesktopAudio,       // audio output of a device (desktop audio)
  InputAudio,         // audio input device
  ApplicationAudio,   // the sound of one window's process
};

struct CaptureType {
  // The type the recorder's settings are written for (a Windows source type).
  std::string_view windows_type;
  // The libobs type created on this machine; none when the kind is not available here.
  std::optional<std::string_view> linux_type;

  bool operator==(const CaptureType&) const = default;
};

// The type for `kind` when window captures take `path`: window capture and game capture in
// mode `window` are libobs's `xcomposite_input` or the recorder's own CPU window source,
// which the recorder registers in process before it creates one. Pure.
CaptureType capture_type(CaptureKind kind, WindowCapturePath path);

// The type for `kind` on this machine. A window kind asks window_capture_choice(), whose
// first call probes the display.
CaptureType capture_type(CaptureKind kind);

// The type id of the recorder's CPU window source.
inline constexpr std::string_view kCpuWindowSourceType = "tolvar_window_capture";

// One settings write: a text, a 64-bit integer or a boolean under a key.
using SettingValue = std::variant<std::string, std::int64_t, bool>;
struct SettingEntry {
  std::string key;
  SettingValue value;

  bool operator==(const SettingEntry&) const = default;
};
using SettingEntries = std::vector<SettingEntry>;

// The screen capture's own keys: `screen` is the monitor's index.
SettingEntries monitor_capture_settings(std::uint64_t monitor_index, bool capture_cursor);

// The window capture's own keys (window capture, and game capture in mode `window`); the
// CPU window source reads the same keys.
// `capture_window` is the value find_capture_window gave; without one (no window matches
// yet) the key is left out, and the caller writes it once the window shows up.
SettingEntries window_capture_settings(const std::optional<std::string>& capture_window,
                                       bool capture_cursor, bool client_area);

// Audio devices: the Linux audio captures read the same `device_id` key ("default" is the
// default device) that the recorder writes for WASAPI, so nothing is added.
SettingEntries audio_capture_settings();

// How a settings window target is matched, in the order the settings list the values.
enum class WindowPriority { Class, Title, Exe };

struct WindowQuery {
  std::string title;
  std::string class_name;
  std::string exe;
  WindowPriority priority = WindowPriority::Exe;
};

// The window `query` names among `windows`, or none.
//
// The priority's field must match: `title` requires an equal title ("window title must
// match"), `class` an equal class and `exe` an equal executable name (compared after
// full Unicode lower-casing, as the window list sorts it). Among the windows that pass, the
// one matching most of the other fields wins, the title counting first (so "match title,
// otherwise find a window of the same class/executable"), then the class, then the exe;
// of equal windows the earliest in `windows` wins. An empty query field matches nothing.
std::optional<ListedWindow> match_window(std::span<const ListedWindow> windows,
                                         const WindowQuery& query);

// The window capture's `capture_window` value for a window: "XID\r\nTITLE\r\nCLASS" with the
// id in decimal and, in the class place, the window's WM_CLASS instance name, exactly as
// the capture lists the window itself.
std::string capture_window_value(const ListedWindow& window);

// Walks the windows now and returns the `capture_window` value of the matching one, or
// none while no window matches. The window capture's owner calls it again periodically
// until a value comes back, so a window that appears after the source was made is picked
// up. Runs on the calling thread.
std::optional<std::string> find_capture_window(Platform& platform, const WindowQuery& query);

}  // namespace recorder::platform
