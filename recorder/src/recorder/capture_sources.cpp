/*
 * Builds the libobs sources of the recording scene. Each create_ function resolves this machine's
 * source type from the capture kind and collects a list of setting entries: the specified keys
 * first, then the platform's own keys. It hands them to build_source, which allocates a settings
 * object, writes every entry, adds the source to the scene and fits video sources to the screen.
 * Window and game-window captures look up their window once, at creation; when none matches and
 * the caller asked for it, a CaptureWindowRetry thread polls each second and writes the window's
 * id into the capture's settings once it appears.
 */
#include "recorder/capture_sources.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

#include "log.h"
#include "lumbra/data/obs_data.h"
#include "recorder/coded_error.h"
#include "recorder/lumbra_backend.h"
#include "recorder/window_source.h"

namespace recorder {

namespace tt = tolvar_transport;
using platform::CaptureKind;
using platform::SettingEntries;

namespace {

// Target under which window_type logs the warning about a capture that records black.
constexpr std::string_view kLogTarget = "tolvar_recorder::capture_sources";

// Replaces an empty title, class or exe in encode_window_field, so each of the three parts between
// the colons is non-empty.
constexpr std::string_view kEmptyWindowField = "__TOLVAR_WINDOW_FIELD__";

// '#' first, so that the '#' of a "#3A" escape is never escaped again.
std::string escape_window_field(std::string_view field) {
  // The replacement holds no '#' or ':', so both passes below leave it as it is.
  if (field.empty()) field = kEmptyWindowField;
  std::string hashes;
  for (char c : field) {
    if (c == '#') {
      hashes += "#22";
    } else {
      hashes += c;
    }
  }
  // Example: "a:b#c" is "a:b#22c" after the first pass and "a#3Ab#22c" after this one.
  std::string out;
  for (char c : hashes) {
    if (c == ':') {
      out += "#3A";
    } else {
      out += c;
    }
  }
  return out;
}

// Settings enumerations reach libobs as their position in the settings type's list.
template <class E>
std::int64_t ordinal(E value) {
  // The cast yields the enumerator's underlying value, and that value is what libobs reads; the
  // tests expect MonitorCaptureMethod::Wgc and WindowPriority::Exe to write 2.
  return static_cast<std::int64_t>(value);
}

platform::WindowPriority platform_priority(tt::WindowPriority priority) {
  switch (priority) {
    case tt::WindowPriority::Class: return platform::WindowPriority::Class;
    case tt::WindowPriority::Title: return platform::WindowPriority::Title;
    // Exe breaks out of the switch, so the return after it also covers any value outside the three
    // enumerators.
    case tt::WindowPriority::Exe: break;
  }
  return platform::WindowPriority::Exe;
}

std::expected<std::string_view, support::Error> local_type(CaptureKind kind) {
  const auto& type = platform::capture_type(kind);
  // A kind with no type on this platform fails with the unsupported code, and the message names
  // the kind by its Windows type.
  if (!type.linux_type) {
    return std::unexpected(
        coded(tt::ErrorCode::Unsupported,
              fmt::format("{} has no capture type on this platform", type.windows_type)));
  }
  return *type.linux_type;
}

// The window capture's type, with the CPU window source registered when it is the one, and
// a warning each time a capture is made that can only record black.
std::expected<std::string_view, support::Error> window_type(const lumbra::ObsContext& context,
                                                            CaptureKind kind) {
  auto type = local_type(kind);
  if (!type) return type;
  // The CPU window source is registered before its type is returned, so creating a source of that
  // type can find it. A failed registration is returned in place of the type. This runs on every
  // window or game-window capture that takes this type.
  if (*type == platform::kCpuWindowSourceType) {
    if (auto registered = register_cpu_window_source(context.runtime()); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
  } else if (platform::window_capture_choice().records_black()) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "window capture made with xcomposite_input, which cannot import window "
                       "pixmaps on this display: it records black",
                       {{"reason", platform::window_capture_choice().reason}});
  }
  return type;
}

// Moves the entries of `more` onto the end of `entries`, in order, so the platform's keys are
// written after the specified ones.
void append(SettingEntries& entries, SettingEntries more) {
  for (auto& entry : more) entries.push_back(std::move(entry));
}

std::expected<void, support::Error> write_entries(lumbra::ObsData& data,
                                                  const SettingEntries& entries) {
  for (const auto& entry : entries) {
    // Dispatches on the entry's alternative: strings and bools go to their own setters, and every
    // other alternative goes to set_int.
    auto written = std::visit(
        [&](const auto& value) -> lumbra::ObsData::SetResult {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::string>) {
            return data.set_string(entry.key, value);
          } else if constexpr (std::is_same_v<V, bool>) {
            return data.set_bool(entry.key, value);
          } else {
            return data.set_int(entry.key, value);
          }
        },
        entry.value);
    // The first failed write stops the loop; entries after it are not written.
    if (!written) return std::unexpected(obs_error(written.error()));
  }
  return {};
}

// What build_source needs besides the entries: the libobs type, the source's name, the context
// text used when the settings object cannot be allocated, and whether the scene item is fitted to
// the screen.
struct SourceSpec {
  std::string_view type;
  std::string_view name;
  std::string_view allocation_text;
  bool fit = false;
};

// The steps every builder shares: settings object, writes, creation in the scene, fitting.
std::expected<lumbra::ObsSourceRef, support::Error> build_source(const lumbra::ObsContext& context,
                                                                 lumbra::ObsSceneHandle& scene,
                                                                 const SourceSpec& spec,
                                                                 const SettingEntries& entries) {
  // A failed allocation or a failed write returns before add_source, so nothing reaches the scene
  // until every setting is written.
  auto data = context.new_data();
  if (!data)
    return std::unexpected(obs_error(data.error()).context(std::string(spec.allocation_text)));
  if (auto written = write_entries(*data, entries); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The filled settings object moves into the object info, so the source is created with its
  // settings already in place.
  auto item = scene.add_source(lumbra::ObsObjectInfo(spec.type, spec.name, std::move(*data)));
  if (!item) return std::unexpected(obs_error(item.error()));
  if (spec.fit) {
    // A failed fit leaves the item in the scene: the next preparation clears it.
    auto fitted = item->fit_to_screen();
    if (!fitted) return std::unexpected(obs_error(fitted.error()));
  }
  // Returns the scene item's source, not the item.
  return item->source();
}

// The views are copied into strings because the query can move into a retry thread that outlives
// the settings it came from.
platform::WindowQuery window_query(WindowFields window, tt::WindowPriority priority) {
  return {std::string(window.title), std::string(window.class_name), std::string(window.exe),
          platform_priority(priority)};
}

// The capture's source, with a retry when its window did not match yet.
std::expected<lumbra::ObsSourceRef, support::Error> with_retry(
    std::expected<lumbra::ObsSourceRef, support::Error> source, bool matched,
    platform::WindowQuery query, std::shared_ptr<CaptureWindowRetry>* retry) {
  // A retry is made only when the source was built, no window matched and the caller gave
  // somewhere to put it. Otherwise *retry is left untouched, and the result passes through
  // unchanged.
  if (source && !matched && retry != nullptr) {
    *retry = std::make_shared<CaptureWindowRetry>(*source, std::move(query));
  }
  return source;
}

}  // namespace

// The lambda owns its own copies of the source and the query. The jthread's destructor requests a
// stop and joins, which ends the loop during its current wait.
CaptureWindowRetry::CaptureWindowRetry(lumbra::ObsSourceRef source, platform::WindowQuery query)
    : thread_([source = std::move(source), query = std::move(query)](std::stop_token stop) mutable {
        // Nothing ever notifies these; they only give a one-second sleep that a stop request cuts
        // short through the stop_token overload of wait_for.
        std::mutex mutex;
        std::condition_variable_any wake;
        // Each retry thread opens its own platform connection instead of using the caller's.
        auto platform = platform::make_linux_platform();
        for (;;) {
          std::unique_lock lock(mutex);
          if (wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) return;
          // Because the predicate is always false, wait_for returns false both on timeout and on a
          // stop request, so the stop is told apart here.
          if (stop.stop_requested()) return;
          auto found = platform::find_capture_window(*platform, query);
          // No match yet: sleep another second and look again.
          if (!found) continue;
          auto data = lumbra::ObsData::create(source.runtime());
          // Once a window is found, the thread ends after this single attempt. It does not try
          // again if allocating the settings, writing the key or the update fails.
          if (data && data->set_string("capture_window", *found)) {
            (void)source.update_settings(std::move(*data));
          }
          return;
        }
      }) {}

std::string encode_window_field(const WindowFields& window) {
  // Example: title "a:b#c", an empty class and exe "x.exe" give
  // "a#3Ab#22c:__TOLVAR_WINDOW_FIELD__:x.exe"; after escaping, the only colons left are the two
  // that join the fields.
  return fmt::format("{}:{}:{}", escape_window_field(window.title),
                     escape_window_field(window.class_name), escape_window_field(window.exe));
}

std::expected<lumbra::ObsSourceRef, support::Error> create_monitor_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene,
    const tt::MonitorSourceSettings& settings, const tt::MonitorTarget& monitor) {
  auto type = local_type(CaptureKind::Monitor);
  if (!type) return std::unexpected(std::move(type.error()));
  // The monitor's resolved index and device id are written together with the specified keys; the
  // platform's keys for this index are appended after them.
  SettingEntries entries{
      {"monitor", static_cast<std::int64_t>(monitor.index)},
      {"monitor_id", monitor.device_id},
      {"method", ordinal(settings.method)},
      {"capture_cursor", settings.capture_cursor},
      {"compatibility", settings.compatibility},
      {"force_sdr", settings.force_sdr},
  };
  append(entries, platform::monitor_capture_settings(monitor.index, settings.capture_cursor));
  return build_source(
      context, scene,
      {*type, settings.source_name, "failed to allocate monitor source settings", true}, entries);
}

std::expected<lumbra::ObsSourceRef, support::Error> create_window_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene,
    const tt::WindowSourceSettings& settings, platform::Platform& platform,
    std::shared_ptr<CaptureWindowRetry>* retry) {
  // Checked before any type lookup or registration, so a missing window leaves the scene
  // untouched.
  if (!settings.window) {
    return std::unexpected(
        support::Error::msg("WindowSourceSettings requires a WindowTarget in settings.window"));
  }
  // window_type may register the CPU window source or log the black-capture warning before any
  // settings are written.
  auto type = window_type(context, CaptureKind::Window);
  if (!type) return std::unexpected(std::move(type.error()));
  const WindowFields window{settings.window->title, settings.window->class_name,
                            settings.window->exe};
  SettingEntries entries{
      {"window", encode_window_field(window)},   {"method", ordinal(settings.method)},
      {"priority", ordinal(settings.priority)},  {"cursor", settings.capture_cursor},
      {"compatibility", settings.compatibility}, {"client_area", settings.client_area},
      {"force_sdr", settings.force_sdr},         {"capture_audio", settings.capture_audio},
  };
  auto query = window_query(window, settings.priority);
  // The window is looked up once, now. The result goes to the platform's settings whether it
  // matched or not; the tests show that an empty result leaves capture_window unset.
  auto found = platform::find_capture_window(platform, query);
  append(entries,
         platform::window_capture_settings(found, settings.capture_cursor, settings.client_area));
  // Whether a retry starts depends on this lookup, not on anything build_source does.
  return with_retry(
      build_source(context, scene,
                   {*type, settings.source_name, "failed to allocate window source settings", true},
                   entries),
      found.has_value(), std::move(query), retry);
}

std::expected<lumbra::ObsSourceRef, support::Error> create_game_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene,
    const tt::GameSourceSettings& settings, platform::Platform& platform,
    std::shared_ptr<CaptureWindowRetry>* retry) {
  // Both tables are indexed by the enum's value; the tests expect Window to pick "window" and
  // Rec2100Pq to pick "2100pq".
  static constexpr std::string_view kModes[] = {"any_fullscreen", "window", "hotkey"};
  static constexpr std::string_view kSpaces[] = {"srgb", "2100pq"};
  // Only Window mode requires a window; the other modes go on to the type lookup without one.
  if (settings.mode == tt::GameCaptureMode::Window && !settings.window) {
    return std::unexpected(support::Error::msg(
        "GameCaptureMode::Window requires a GameWindowTarget in settings.window"));
  }
  const CaptureKind kind = settings.mode == tt::GameCaptureMode::Window ? CaptureKind::GameWindow
                           : settings.mode == tt::GameCaptureMode::Hotkey
                               ? CaptureKind::GameHotkey
                               : CaptureKind::GameAnyFullscreen;
  // Only the game-window kind goes through window_type's registration and warning. The tests show
  // that the other kinds fail here with unsupported, before the window is dereferenced below.
  auto type = kind == CaptureKind::GameWindow ? window_type(context, kind) : local_type(kind);
  if (!type) return std::unexpected(std::move(type.error()));
  std::optional<WindowFields> window;
  if (settings.window) {
    window =
        WindowFields{settings.window->title, settings.window->class_name, settings.window->exe};
  }
  SettingEntries entries{
      {"capture_mode", std::string(kModes[static_cast<std::size_t>(settings.mode)])},
      {"window", window ? encode_window_field(*window) : std::string()},
      {"priority", ordinal(settings.priority)},
      {"sli_compatibility", settings.sli_compatibility},
      {"capture_cursor", settings.capture_cursor},
      {"allow_transparency", settings.allow_transparency},
      {"premultiplied_alpha", settings.premultiplied_alpha},
      {"limit_framerate", settings.limit_framerate},
      {"capture_overlays", settings.capture_overlays},
      {"anti_cheat_hook", settings.anti_cheat_hook},
      {"hook_rate", ordinal(settings.hook_rate)},
      {"rgb10a2_space", std::string(kSpaces[static_cast<std::size_t>(settings.rgb10a2_space)])},
      {"capture_audio", settings.capture_audio},
  };
  // Only mode `window` has a capture type here, and it always has a window.
  auto query = window_query(*window, settings.priority);
  auto found = platform::find_capture_window(platform, query);
  // The client area is always off for game captures, unlike window captures, which pass their
  // setting.
  append(entries, platform::window_capture_settings(found, settings.capture_cursor, false));
  return with_retry(
      build_source(context, scene,
                   {*type, settings.source_name, "failed to allocate game source settings", true},
                   entries),
      found.has_value(), std::move(query), retry);
}

std::expected<lumbra::ObsSourceRef, support::Error> create_audio_device_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene, CaptureKind kind,
    std::string_view name, std::string_view device_id, bool use_device_timing) {
  auto type = local_type(kind);
  if (!type) return std::unexpected(std::move(type.error()));
  SettingEntries entries{
      {"device_id", std::string(device_id)},
      {"use_device_timing", use_device_timing},
  };
  // Audio sources are not fitted; the platform's audio keys follow the device id and the timing
  // flag.
  append(entries, platform::audio_capture_settings());
  return build_source(context, scene,
                      {*type, name, "failed to allocate audio source settings", false}, entries);
}

std::expected<lumbra::ObsSourceRef, support::Error> create_application_audio_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene, std::string_view name,
    const tt::WindowTarget& window, tt::WindowPriority priority) {
  // A missing type fails here with unsupported, before any settings object is allocated or
  // anything enters the scene.
  auto type = local_type(CaptureKind::ApplicationAudio);
  if (!type) return std::unexpected(std::move(type.error()));
  SettingEntries entries{
      {"window", encode_window_field({window.title, window.class_name, window.exe})},
      {"priority", ordinal(priority)},
  };
  return build_source(context, scene,
                      {*type, name, "failed to allocate application audio source settings", false},
                      entries);
}

}  // namespace recorder
