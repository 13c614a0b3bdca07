/*
 * Maps capture kinds to source type ids and builds their settings, and finds a listed window for a
 * query. capture_type looks a kind up in a fixed table, except that window kinds on the CPU path
 * use kCpuWindowSourceType. match_window ranks the windows that meet the query's required field.
 * capture_window_value renders the winner as the "capture_window" setting text, and
 * find_capture_window ties the steps together over platform.list_windows().
 */
#include "platform/capture_types.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <tuple>

#include "platform/unicode_text.h"

namespace recorder::platform {
namespace {

struct Row {
  CaptureKind kind;
  CaptureType type;
};

// Each kind maps to two ids; the second is nullopt for GameAnyFullscreen, GameHotkey and
// ApplicationAudio.
constexpr std::array<Row, 8> kCaptureTypes = {{
    {CaptureKind::Monitor, {"monitor_capture", "xshm_input"}},
    {CaptureKind::Window, {"window_capture", "xcomposite_input"}},
    {CaptureKind::GameWindow, {"game_capture", "xcomposite_input"}},
    {CaptureKind::GameAnyFullscreen, {"game_capture", std::nullopt}},
    {CaptureKind::GameHotkey, {"game_capture", std::nullopt}},
    {CaptureKind::DesktopAudio, {"wasapi_output_capture", "pulse_output_capture"}},
    {CaptureKind::InputAudio, {"wasapi_input_capture", "pulse_input_capture"}},
    {CaptureKind::ApplicationAudio, {"wasapi_process_output_capture", std::nullopt}},
}};

bool is_window_kind(CaptureKind kind) {
  return kind == CaptureKind::Window || kind == CaptureKind::GameWindow;
}

}  // namespace

CaptureType capture_type(CaptureKind kind, WindowCapturePath path) {
  if (is_window_kind(kind) && path == WindowCapturePath::Cpu) {
    // The first id stays the one in the table rows for these kinds.
    return {kind == CaptureKind::Window ? "window_capture" : "game_capture", kCpuWindowSourceType};
  }
  for (const auto& row : kCaptureTypes) {
    if (row.kind == kind) return row.type;
  }
  // Reached only when a kind has no row in the table.
  throw std::logic_error("capture kind missing from the capture type table");
}

CaptureType capture_type(CaptureKind kind) {
  // Non-window kinds pass Composite, which the lookup ignores for them.
  return capture_type(
      kind, is_window_kind(kind) ? window_capture_choice().path : WindowCapturePath::Composite);
}

SettingEntries monitor_capture_settings(std::uint64_t monitor_index, bool capture_cursor) {
  // The index is converted to a signed 64-bit value for the settings entry.
  return {
      {"screen", static_cast<std::int64_t>(monitor_index)},
      {"show_cursor", capture_cursor},
      // Off: `advanced` makes the capture open a display and screen of its own choosing.
      {"advanced", false},
  };
}

SettingEntries window_capture_settings(const std::optional<std::string>& capture_window,
                                       bool capture_cursor, bool client_area) {
  SettingEntries out;
  // Without a window, the key is left out entirely instead of being set empty.
  if (capture_window) out.push_back({"capture_window", *capture_window});
  out.push_back({"show_cursor", capture_cursor});
  // The border is included exactly when the client area alone is not asked for.
  out.push_back({"include_border", !client_area});
  return out;
}

SettingEntries audio_capture_settings() {
  return {};
}

std::optional<ListedWindow> match_window(std::span<const ListedWindow> windows,
                                         const WindowQuery& query) {
  // The exe is compared case-insensitively; title and class must match exactly. An empty query
  // field matches nothing.
  const std::string exe_key = to_lower_full(query.exe);
  const ListedWindow* best = nullptr;
  std::tuple<bool, bool, bool> best_rank{};
  for (const auto& window : windows) {
    bool title = !query.title.empty() && window.info.title == query.title;
    bool class_name = !query.class_name.empty() && window.info.class_name == query.class_name;
    bool exe = !exe_key.empty() && to_lower_full(window.info.exe) == exe_key;
    bool required = query.priority == WindowPriority::Title   ? title
                    : query.priority == WindowPriority::Class ? class_name
                                                              : exe;
    if (!required) continue;
    // Tuples compare left to right, so a title match outranks class, and class outranks exe. With
    // priority Class, a window matching title and class (true,true,false) beats one matching class
    // and exe (false,true,true).
    std::tuple<bool, bool, bool> rank{title, class_name, exe};
    // Strict '>' keeps the earliest window among equal ranks.
    if (best == nullptr || rank > best_rank) {
      best = &window;
      best_rank = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string capture_window_value(const ListedWindow& window) {
  // The id, title and instance are joined by CR LF.
  return fmt::format("{}\r\n{}\r\n{}", window.xid, window.info.title, window.instance);
}

std::optional<std::string> find_capture_window(Platform& platform, const WindowQuery& query) {
  // The windows are listed afresh on every call.
  auto windows = platform.list_windows();
  auto match = match_window(windows, query);
  if (!match) return std::nullopt;
  return capture_window_value(*match);
}

}  // namespace recorder::platform
