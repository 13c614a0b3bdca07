// Test helpers for recordings made for real: what ffprobe reads from a file, and settings
// for a short monitor recording of the harness screen. Tests only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_folder.h"
#include "tolvar_transport/settings.h"

namespace recorder::testing {

struct MediaStream {
  std::string codec_type;  // "video" or "audio"
  std::string codec_name;  // "av1", "aac"...
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
};

struct MediaInfo {
  double duration_seconds = 0;
  std::vector<MediaStream> streams;
  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& s : streams) n += s.codec_type == type;
    return n;
  }
};

// ffprobe's view of `path`; an empty MediaInfo when ffprobe cannot read it.
inline MediaInfo probe_media(const std::filesystem::path& path) {
  std::string command =
      "ffprobe -v error -show_entries format=duration -show_entries "
      "stream=codec_type,codec_name,width,height,sample_rate,channels -of json '" +
      path.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
  MediaInfo info;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return info;
  if (json.contains("format"))
    info.duration_seconds = std::stod(json["format"].value("duration", "0"));
  for (const auto& s : json.value("streams", nlohmann::json::array())) {
    MediaStream stream;
    stream.codec_type = s.value("codec_type", "");
    stream.codec_name = s.value("codec_name", "");
    stream.width = s.value("width", 0);
    stream.height = s.value("height", 0);
    stream.sample_rate = std::stoi(s.value("sample_rate", "0"));
    stream.channels = s.value("channels", 0);
    info.streams.push_back(stream);
  }
  return info;
}

// A fresh folder for one test's recordings, in the run's test folder, which goes with the
// process.
inline std::filesystem::path recording_dir(const std::string& name) {
  auto dir = support::testing::test_folder() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The harness's monitor at 10 fps into a Matroska file, automatic encoders, with
// `audio_sources` desktop-audio sources. No test here is about the frame rate: the lowest
// that still gives a recording frames to show keeps a loaded machine's encoders up.
inline tolvar_transport::RecorderSettings monitor_recording(const std::filesystem::path& file,
                                                            std::size_t audio_sources = 1) {
  namespace tt = tolvar_transport;
  tt::RecorderSettings settings;
  tt::MonitorSourceSettings monitor;
  monitor.source_name = "screen";
  settings.target = monitor;
  settings.video.fps = tt::fps_setting::Value{10, 1};
  for (std::size_t i = 0; i < audio_sources; ++i) {
    settings.audio.sources.push_back(
        {"desktop" + std::to_string(i), tt::audio_input_setting::DesktopOutput{}, 100, false});
  }
  settings.output = tt::output_settings::File{file, tt::RecordingFormat::Matroska};
  return settings;
}

}  // namespace recorder::testing
