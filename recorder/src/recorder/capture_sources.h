// The builders of the libobs sources that scene preparation puts in the scene "main": the
// capture source (monitor, window or game capture) and the audio sources.
//
// Each builder writes the settings keys the recorder's sources are specified with (the
// Windows keys, so a scene's settings read the same on every platform) and, into the same
// settings object, the keys the libobs type of this machine reads; the type comes from the
// platform's capture type table. Video captures are fitted to the canvas; audio sources are
// not. Worker thread only: every settings write, the creation and the fitting are blocking
// calls on the OBS thread. Failures are error chains over the OBS layer's error; none carries
// an error code of its own except a kind this machine cannot capture (`unsupported`).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lumbra/context.h"
#include "lumbra/scenes/scene.h"
#include "lumbra/sources/source.h"
#include "platform/capture_types.h"
#include "platform/platform.h"
#include "support/error_chain.h"
#include "tolvar_transport/target_settings.h"

namespace recorder {

// Keeps looking for the window of a window capture that matched no window when it was made
// and names it to the capture once it shows up, while the retry lives. Runs on a thread of
// its own with its own platform connection, once a second; dropping it stops the thread.
class CaptureWindowRetry {
 public:
  CaptureWindowRetry(lumbra::ObsSourceRef source, platform::WindowQuery query);
  CaptureWindowRetry(const CaptureWindowRetry&) = delete;
  CaptureWindowRetry& operator=(const CaptureWindowRetry&) = delete;

 private:
  std::jthread thread_;
};

// A window as libobs's window, game and application-audio sources name it.
struct WindowFields {
  std::string_view title;
  std::string_view class_name;
  std::string_view exe;
};

// "title:class:exe", each field escaped ('#' as "#22", then ':' as "#3A") and an empty one
// replaced by "__TOLVAR_WINDOW_FIELD__". Pure.
std::string encode_window_field(const WindowFields& window);

// "monitor_capture" settings for `monitor` (the resolved index and device id).
std::expected<lumbra::ObsSourceRef, support::Error> create_monitor_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene,
    const tolvar_transport::MonitorSourceSettings& settings,
    const tolvar_transport::MonitorTarget& monitor);

// "window_capture" settings; the window is matched among the platform's windows now (the
// window capture's own key names the matched window); when none matches yet and `retry` is
// given, it receives the retry that names the window once it appears. Fails without a
// window in `settings`.
std::expected<lumbra::ObsSourceRef, support::Error> create_window_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene,
    const tolvar_transport::WindowSourceSettings& settings, platform::Platform& platform,
    std::shared_ptr<CaptureWindowRetry>* retry = nullptr);

// "game_capture" settings. Mode `window` captures the matched window like a window capture;
// the other modes have no capture type here and fail with code `unsupported`. Mode
// `window` without a window fails.
std::expected<lumbra::ObsSourceRef, support::Error> create_game_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene,
    const tolvar_transport::GameSourceSettings& settings, platform::Platform& platform,
    std::shared_ptr<CaptureWindowRetry>* retry = nullptr);

// Desktop output (`DesktopAudio`) or input device (`InputAudio`) capture named `name`.
std::expected<lumbra::ObsSourceRef, support::Error> create_audio_device_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene, platform::CaptureKind kind,
    std::string_view name, std::string_view device_id, bool use_device_timing);

// The sound of one window's process. No capture type exists for it here, so it fails with
// code `unsupported` before creating anything (resolution reports it first).
std::expected<lumbra::ObsSourceRef, support::Error> create_application_audio_source(
    const lumbra::ObsContext& context, lumbra::ObsSceneHandle& scene, std::string_view name,
    const tolvar_transport::WindowTarget& window, tolvar_transport::WindowPriority priority);

}  // namespace recorder
