#include "recorder/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "log.h"
#include "recorder/controller.h"
#include "recorder/startup.h"
#include "tolvar_transport/client_message.h"
#include "tolvar_transport/json/debug_text.h"
#include "tolvar_transport/server_message.h"

namespace recorder {
namespace tt = tolvar_transport;

namespace {

std::expected<void, support::Error> create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        support::Error::os(ec.value()).context(fmt::format("failed to create {}", dir.string())));
  }
  return {};
}

}  // namespace

std::string format_output_target(const tt::OutputSettings& output) {
  if (const auto* file = std::get_if<tt::output_settings::File>(&output)) {
    return "file:" + file->path.string();
  }
  if (const auto* stream = std::get_if<tt::output_settings::Stream>(&output)) {
    return stream->url + " (key=***)";
  }
  const auto& whip = std::get<tt::output_settings::Whip>(output);
  return "whip:" + whip.url + (whip.bearer_token ? " (token=***)" : "");
}

tt::WindowSourceSettings default_window_source() {
  tt::WindowSourceSettings source;
  source.source_name = "window-capture";
  source.window = std::nullopt;
  source.method = tt::WindowCaptureMethod::Auto;
  source.priority = tt::WindowPriority::Exe;
  source.capture_cursor = true;
  source.compatibility = false;
  source.client_area = true;
  source.force_sdr = false;
  source.capture_audio = false;
  return source;
}

tt::RecordingFormat choose_file_format(const std::vector<tt::RecordingFormat>& offered) {
  auto hybrid = std::find(offered.begin(), offered.end(), tt::RecordingFormat::HybridMp4);
  return hybrid != offered.end() ? tt::RecordingFormat::HybridMp4 : tt::RecordingFormat::Mp4;
}

std::expected<tt::OutputSettings, support::Error> choose_output_target(
    const RecordArgs& args, const std::filesystem::path& current_dir,
    tt::RecordingFormat file_format) {
  if (args.whip) return tt::output_settings::Whip{*args.whip, args.whip_token};
  if (args.stream) {
    if (!args.key) return std::unexpected(support::Error::msg("--stream requires --key"));
    return tt::output_settings::Stream{*args.stream, *args.key};
  }
  // operator/ keeps ".." and "." as they are; only an absolute PATH replaces the directory.
  std::filesystem::path path = args.path.is_absolute() ? args.path : current_dir / args.path;
  if (path.has_parent_path()) {
    if (auto created = create_dir_all(path.parent_path()); !created) {
      return std::unexpected(created.error());
    }
  }
  return tt::output_settings::File{path, file_format};
}

std::string record_announcement(const RecordArgs& args, const tt::OutputSettings& output) {
  std::string exe;
  tt::json::append_debug_string(exe, args.window_exe);
  return fmt::format("record: {} seconds → {} (window exe: {}, method: WGC)\n", args.seconds,
                     format_output_target(output), exe);
}

std::string record_completion(const tt::OutputSettings& output) {
  if (const auto* file = std::get_if<tt::output_settings::File>(&output)) {
    return fmt::format("recording saved to {}\n", file->path.string());
  }
  if (const auto* stream = std::get_if<tt::output_settings::Stream>(&output)) {
    return fmt::format("streamed to {}\n", stream->url);
  }
  return fmt::format("whip published to {}\n", std::get<tt::output_settings::Whip>(output).url);
}

tt::RecorderSettings record_settings(const std::string& window_exe, tt::OutputSettings output) {
  tt::WindowSourceSettings window = default_window_source();
  window.window = tt::WindowTarget{"", "", window_exe};
  window.method = tt::WindowCaptureMethod::Wgc;

  tt::VideoSettings video{tt::resolution_setting::Source{}, tt::resolution_setting::Source{},
                          tt::fps_setting::Value{120, 1}, tt::adapter_setting::Auto{}};

  tt::AudioSourceSetting desktop;
  desktop.id = "desktop";
  desktop.input = tt::audio_input_setting::DesktopOutput{tt::device_setting::Auto{}, true};
  desktop.volume_percent = 100;
  desktop.muted = false;
  tt::AudioSettings audio{
      {desktop}, tt::sample_rate_setting::Hz{48000}, tt::channel_layout_setting::Auto{}};

  tt::EncoderSettings encoders{
      tt::VideoEncoderSettings{tt::encoder_selection::Auto{}, tt::rate_control_setting::Auto{},
                               tt::numeric_setting::Value{2}},
      tt::AudioEncoderSettings{tt::encoder_selection::Auto{}, tt::numeric_setting::Value{160}}};

  return tt::RecorderSettings{window, video, audio, std::move(output), encoders};
}

namespace {

// The file format to ask for: what the recorder offers decides between hybrid MP4 and MP4.
// When the capabilities cannot be read, ask for hybrid MP4 and let preparation report it.
tt::RecordingFormat offered_file_format(RecorderController& controller) {
  auto reply =
      controller.request_blocking(tt::Command{tt::Command::GetRecorderCapabilities{false}});
  if (!reply) return tt::RecordingFormat::HybridMp4;
  const auto* caps = std::get_if<tt::ResponseBody::Capabilities>(&reply->value);
  if (caps == nullptr) return tt::RecordingFormat::HybridMp4;
  return choose_file_format(caps->capabilities.outputs.recording_formats);
}

std::expected<std::filesystem::path, support::Error> current_dir_if_needed(const RecordArgs& args) {
  if (args.whip || args.stream || args.path.is_absolute()) return std::filesystem::path();
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) {
    return std::unexpected(
        support::Error::os(ec.value()).context("failed to get current directory"));
  }
  return dir;
}

void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Whole seconds unless a stop signal comes first, in day-long steps so that any 64-bit
// count waits instead of overflowing the clock's signed tick count.
void wait_seconds(std::uint64_t seconds, Interruptions& interruptions) {
  constexpr std::uint64_t kDay = 24 * 60 * 60;
  while (seconds > 0) {
    std::uint64_t step = std::min(seconds, kDay);
    if (interruptions.wait_for(std::chrono::seconds(step))) return;
    seconds -= step;
  }
}

// A warning leaves the settings usable, so nothing stops on it; but a mistyped
// --window-exe records black for the whole time, and this is where the user hears of it.
// A failed validation is left to the preparation, which reports why the settings are unusable.
void log_settings_warnings(RecorderController& controller) {
  auto reply = controller.request_blocking(
      tt::Command{tt::Command::ValidateRecorderSettings{tt::RecorderSettingsPatch{}}});
  if (!reply) return;
  const auto* validation = std::get_if<tt::ResponseBody::Validation>(&reply->value);
  if (validation == nullptr) return;
  for (const auto& diagnostic : validation->diagnostics) {
    if (diagnostic.severity != tt::DiagnosticSeverity::Warning) continue;
    support::log_event(support::Level::Warn, kShellLogTarget, diagnostic.message,
                       {{"path", diagnostic.path}});
  }
}

// How the recording ended, which the recorder tells in events after it answered the stop: a
// recording whose output failed (an error stop, a file system that filled up) must not be
// reported as saved.
std::expected<void, support::Error> wait_for_completion(
    support::BroadcastReceiver<tt::EventEnvelope>& events) {
  const tt::RecordingIdentity dev{std::string(kDevRecording)};
  for (;;) {
    auto envelope = events.recv();
    if (!envelope) {
      if (envelope.error().status == support::BroadcastStatus::Lagged) continue;
      return {};  // the worker is gone; the shutdown that follows reports it
    }
    if (const auto* stopped = std::get_if<tt::recorder_event::RecordingStopped>(&envelope->event);
        stopped != nullptr && stopped->recording == dev) {
      return {};
    }
    if (const auto* failed = std::get_if<tt::recorder_event::EncoderError>(&envelope->event);
        failed != nullptr && failed->recording == dev) {
      return std::unexpected(support::Error::msg("recording failed: " + failed->message));
    }
  }
}

// A stop signal before the start cancels `record`: there is nothing to save yet, and a
// recording started only to be stopped at once holds a frame or two and fails its check
// (measured: 1 video frame, "holds 1 of its 2 audio tracks", exit 1). The recorder is still
// shut down in order; a shut-down that fails is reported as the error it is.
std::expected<std::optional<RecordCancelled>, support::Error> cancel(
    RecorderController& recorder, const Interruptions& interruptions) {
  if (auto shut = recorder.shutdown(); !shut) return std::unexpected(shut.error());
  return RecordCancelled{interruptions.first_signal()};
}

// The recording itself, on a started recorder. libobs's start-up and the preparation each
// take seconds: a signal during one is seen once it returns.
std::expected<std::optional<RecordCancelled>, support::Error> record_with(
    RecorderController& recorder, const RecordArgs& args, Interruptions& interruptions) {
  if (interruptions.signalled()) return cancel(recorder, interruptions);
  auto current_dir = current_dir_if_needed(args);
  if (!current_dir) return std::unexpected(current_dir.error());
  auto output = choose_output_target(args, *current_dir, offered_file_format(recorder));
  if (!output) return std::unexpected(output.error());
  write_stdout(record_announcement(args, *output));

  if (auto set = recorder.set_recorder_settings(0, record_settings(args.window_exe, *output));
      !set) {
    return std::unexpected(set.error());
  }
  auto stored = recorder.get_recorder_settings();
  if (!stored) return std::unexpected(stored.error());
  log_settings_warnings(recorder);
  if (interruptions.signalled()) return cancel(recorder, interruptions);
  if (auto prepared = recorder.prepare_scene(std::move(stored->second)); !prepared) {
    return std::unexpected(prepared.error());
  }
  if (interruptions.signalled()) return cancel(recorder, interruptions);
  auto events = recorder.event_receiver();
  if (auto started = recorder.start_recording(); !started) {
    return std::unexpected(started.error());
  }
  // A stop signal ends the recording early and saves what it has; one that came while the
  // start was asked for stops it as soon as it has started.
  wait_seconds(args.seconds, interruptions);
  // From here a first signal no longer shortens anything: the next one ends the process.
  interruptions.stopping();
  if (auto stopped = recorder.stop_recording(); !stopped) {
    return std::unexpected(stopped.error());
  }
  if (auto completed = wait_for_completion(events); !completed) {
    return std::unexpected(completed.error());
  }
  write_stdout(record_completion(*output));
  if (auto shut = recorder.shutdown(); !shut) return std::unexpected(shut.error());
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<RecordCancelled>, support::Error> run_record(
    const RecordArgs& args, Interruptions& interruptions) {
  auto module_config_dir = resolve_module_config_dir(std::nullopt);
  if (!module_config_dir) return std::unexpected(module_config_dir.error());
  // Released (shutting the worker and libobs down) on the return below, before the error
  // report is written.
  auto controller =
      RecorderController::spawn(*module_config_dir, libobs_answer_watch(interruptions));
  if (!controller) return std::unexpected(controller.error());
  interruptions.watch_display(true);
  auto recorded = record_with(**controller, args, interruptions);
  // libobs can be neither shut down nor joined: the controller is not released.
  if (interruptions.libobs_stopped()) {
    interruptions.end_after_libobs_stopped(recorded ? std::nullopt
                                                    : std::optional(std::move(recorded.error())));
  }
  return recorded;
}

}  // namespace recorder
