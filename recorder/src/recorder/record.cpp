#include "recorder/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "tolvar_transport/json/debug_text.h"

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

std::expected<void, support::Error> run_record(const RecordArgs&) {
  return std::unexpected(support::Error::msg("record is not available in this build"));
}

}  // namespace recorder
