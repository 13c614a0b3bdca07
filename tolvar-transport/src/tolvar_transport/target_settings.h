// What the recorder captures: one monitor, one window or one game, with its capture options.
//
// Plain values, read from and written to the `target` member of the settings document. The
// reader checks form only; whether the named monitor or window exists, and whether a window
// or game target needs its `window`, is decided when the recording core resolves the
// settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tolvar_transport/json/codec.h"

namespace tolvar_transport {

// Each enumeration's wire names are listed in enumerator order by its Json specialisation below. A
// name's position in that list selects the enumerator, so adding or reordering enumerators needs
// the same change there.
enum class MonitorCaptureMethod { Auto, Dxgi, Wgc };
enum class WindowCaptureMethod { Auto, Bitblt, Wgc };
enum class WindowPriority { Class, Title, Exe };
enum class GameCaptureMode { AnyFullscreen, Window, Hotkey };
enum class HookRate { Slow, Normal, Fast, Fastest };
enum class Rgb10a2Space { Srgb, Rec2100Pq };

// The monitor to capture when a fixed target is chosen. The reader accepts index across the whole
// 64-bit unsigned range, from 0 to 18446744073709551615. It refuses negatives and any number
// written with a fraction or an exponent.
struct MonitorTarget {
  std::uint64_t index = 0;
  std::string device_id;
  bool operator==(const MonitorTarget&) const = default;
};

namespace monitor_target_setting {
// The recording core chooses the monitor.
struct Auto {
  bool operator==(const Auto&) const = default;
};
}  // namespace monitor_target_setting

// Adjacently tagged: {"mode":"auto"} or {"mode":"target","target":{...}}.
using MonitorTargetSetting = std::variant<monitor_target_setting::Auto, MonitorTarget>;

// When a window is given, all three strings are required. In the array form they appear as [title,
// class, exe], and any other length is refused.
struct WindowTarget {
  std::string title;
  std::string class_name;  // wire name "class"
  std::string exe;
  bool operator==(const WindowTarget&) const = default;
};

// Same shape as WindowTarget: the window a game capture hooks.
struct GameWindowTarget {
  std::string title;
  std::string class_name;  // wire name "class"
  std::string exe;
  bool operator==(const GameWindowTarget&) const = default;
};

// The monitor member is itself a tagged choice. A default-constructed value therefore holds
// monitor_target_setting::Auto, the variant's first alternative.
struct MonitorSourceSettings {
  std::string source_name;
  MonitorTargetSetting monitor;
  MonitorCaptureMethod method = MonitorCaptureMethod::Auto;
  bool capture_cursor = false;
  bool compatibility = false;
  bool force_sdr = false;
  bool operator==(const MonitorSourceSettings&) const = default;
};

// Every member except window must be present when read. An absent window and a null one both read
// as std::nullopt and are written back as null.
struct WindowSourceSettings {
  std::string source_name;
  std::optional<WindowTarget> window;  // none is valid here; resolution reports it
  WindowCaptureMethod method = WindowCaptureMethod::Auto;
  WindowPriority priority = WindowPriority::Class;
  bool capture_cursor = false;
  bool compatibility = false;
  bool client_area = false;
  bool force_sdr = false;
  bool capture_audio = false;
  bool operator==(const WindowSourceSettings&) const = default;
};

// In the array form these fourteen members follow the "game" tag in this order. An array one
// element short is refused with its length.
struct GameSourceSettings {
  std::string source_name;
  GameCaptureMode mode = GameCaptureMode::AnyFullscreen;
  std::optional<GameWindowTarget> window;
  WindowPriority priority = WindowPriority::Class;
  bool sli_compatibility = false;
  bool capture_cursor = false;
  bool allow_transparency = false;
  bool premultiplied_alpha = false;
  bool limit_framerate = false;
  bool capture_overlays = false;
  bool anti_cheat_hook = false;
  HookRate hook_rate = HookRate::Normal;
  Rgb10a2Space rgb10a2_space = Rgb10a2Space::Srgb;
  bool capture_audio = false;
  bool operator==(const GameSourceSettings&) const = default;
};

// Internally tagged by "kind"; the variants are declared window, monitor, game.
using TargetSettings =
    std::variant<WindowSourceSettings, MonitorSourceSettings, GameSourceSettings>;

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<MonitorCaptureMethod> {
  // Accepts a bare name such as "dxgi", or a one-key object such as {"dxgi":null} or {"dxgi":{}},
  // and always writes the bare name. Names are case-sensitive. An empty object, two keys or a
  // non-null content other than {} is refused.
  static constexpr auto desc =
      external_enum<MonitorCaptureMethod>("MonitorCaptureMethod", {"auto", "dxgi", "wgc"});
};
template <>
struct Json<WindowCaptureMethod> {
  static constexpr auto desc =
      external_enum<WindowCaptureMethod>("WindowCaptureMethod", {"auto", "bitblt", "wgc"});
};
template <>
struct Json<WindowPriority> {
  static constexpr auto desc =
      external_enum<WindowPriority>("WindowPriority", {"class", "title", "exe"});
};
template <>
struct Json<GameCaptureMode> {
  static constexpr auto desc =
      external_enum<GameCaptureMode>("GameCaptureMode", {"any_fullscreen", "window", "hotkey"});
};
template <>
struct Json<HookRate> {
  static constexpr auto desc =
      external_enum<HookRate>("HookRate", {"slow", "normal", "fast", "fastest"});
};
template <>
struct Json<Rgb10a2Space> {
  static constexpr auto desc = external_enum<Rgb10a2Space>("Rgb10a2Space", {"srgb", "rec2100_pq"});
};

template <>
struct Json<MonitorTarget> {
  // The field order here fixes both the order in which keys are written and the positions used by
  // the array form.
  static constexpr auto desc = record("MonitorTarget", field("index", &MonitorTarget::index),
                                      field("device_id", &MonitorTarget::device_id));
};
template <>
struct Json<MonitorTargetSetting> {
  // Written as {"mode":"auto"} or {"mode":"target","target":{...}}. When reading, the keys may
  // come in either order, auto may carry a null target, and extra keys are skipped. The
  // two-element array [variant index, content] is also read, e.g. [1,[7,"DP-1"]]. Non-null content
  // for auto, a missing target for target, or a repeated key is refused.
  static constexpr auto desc = adjacent_enum<MonitorTargetSetting>("MonitorTargetSetting", "mode",
                                                                   "target", {"auto", "target"});
};
template <>
struct Json<WindowTarget> {
  // The C++ member is class_name because class is a keyword; only the wire name "class" is read or
  // written.
  static constexpr auto desc =
      record("WindowTarget", field("title", &WindowTarget::title),
             field("class", &WindowTarget::class_name), field("exe", &WindowTarget::exe));
};
template <>
struct Json<GameWindowTarget> {
  static constexpr auto desc =
      record("GameWindowTarget", field("title", &GameWindowTarget::title),
             field("class", &GameWindowTarget::class_name), field("exe", &GameWindowTarget::exe));
};

template <>
struct Json<MonitorSourceSettings> {
  using S = MonitorSourceSettings;
  // Keys not in this list, such as a priority sent to a monitor target, are skipped when read and
  // never written back.
  static constexpr auto desc = record(
      "MonitorSourceSettings", field("source_name", &S::source_name), field("monitor", &S::monitor),
      field("method", &S::method), field("capture_cursor", &S::capture_cursor),
      field("compatibility", &S::compatibility), field("force_sdr", &S::force_sdr));
};
template <>
struct Json<WindowSourceSettings> {
  using S = WindowSourceSettings;
  static constexpr auto desc =
      record("WindowSourceSettings", field("source_name", &S::source_name),
             field("window", &S::window), field("method", &S::method),
             field("priority", &S::priority), field("capture_cursor", &S::capture_cursor),
             field("compatibility", &S::compatibility), field("client_area", &S::client_area),
             field("force_sdr", &S::force_sdr), field("capture_audio", &S::capture_audio));
};
template <>
struct Json<GameSourceSettings> {
  using S = GameSourceSettings;
  static constexpr auto desc =
      record("GameSourceSettings", field("source_name", &S::source_name), field("mode", &S::mode),
             field("window", &S::window), field("priority", &S::priority),
             field("sli_compatibility", &S::sli_compatibility),
             field("capture_cursor", &S::capture_cursor),
             field("allow_transparency", &S::allow_transparency),
             field("premultiplied_alpha", &S::premultiplied_alpha),
             field("limit_framerate", &S::limit_framerate),
             field("capture_overlays", &S::capture_overlays),
             field("anti_cheat_hook", &S::anti_cheat_hook), field("hook_rate", &S::hook_rate),
             field("rgb10a2_space", &S::rgb10a2_space), field("capture_audio", &S::capture_audio));
};
template <>
struct Json<TargetSettings> {
  // The tag names must follow the variant's alternative order: window, monitor, game. The "kind"
  // key may appear anywhere in the object, must appear exactly once and is case-sensitive. In the
  // array form the tag comes first, followed by the chosen record's members.
  static constexpr auto desc =
      internal_enum<TargetSettings>("TargetSettings", "kind", {"window", "monitor", "game"});
};

}  // namespace tolvar_transport::json
