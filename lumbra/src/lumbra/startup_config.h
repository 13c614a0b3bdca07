// What libobs is started with: `ObsStartupConfig`, and its video part built by
// `VideoConfigBuilder`.
//
// Built on the thread that starts the OBS layer, moved to the OBS thread for the start and
// handed back to the context afterwards (without its log sink). Plain values, one thread
// at a time.
#pragma once

#include <obs/obs.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumbra/logger.h"
#include "lumbra/utils/obs_string.h"
#include "lumbra/utils/path.h"

namespace lumbra {

enum class ObsGraphicsModule { OpenGL, D3D11 };

// The record obs_reset_video takes, with the module name it points into. Both live on the
// heap, so moving the config keeps libobs's pointer valid. Move-only.
class ObsVideoConfig {
 public:
  ObsVideoConfig(const obs_video_info& info, ObsString graphics_module, float sdr_white_level,
                 float hdr_nominal_peak_level);

  // graphics_module points at graphics_module() while this config lives.
  const obs_video_info& video_info() const { return *video_info_; }
  const ObsString& graphics_module() const { return *graphics_module_; }
  float sdr_white_level() const { return sdr_white_level_; }
  float hdr_nominal_peak_level() const { return hdr_nominal_peak_level_; }

 private:
  std::unique_ptr<obs_video_info> video_info_;
  std::unique_ptr<ObsString> graphics_module_;
  float sdr_white_level_;
  float hdr_nominal_peak_level_;
};

// Editable video settings; build() may be called any number of times.
struct VideoConfigBuilder {
  std::uint32_t range = 0;          // VIDEO_RANGE_DEFAULT
  std::uint32_t colorspace = 2;     // VIDEO_CS_709
  std::uint32_t scale_type = 4;     // OBS_SCALE_LANCZOS
  std::uint32_t output_format = 2;  // VIDEO_FORMAT_NV12
  std::uint32_t adapter = 0;
  std::uint32_t fps_num = 30;
  std::uint32_t fps_den = 1;
  std::uint32_t base_width = 1920;
  std::uint32_t base_height = 1080;
  std::uint32_t output_width = 1920;
  std::uint32_t output_height = 1080;
  float sdr_white_level = 300.0f;
  float hdr_nominal_peak_level = 1000.0f;
  // libobs on Linux has only its OpenGL back end.
  ObsGraphicsModule graphics_module = ObsGraphicsModule::OpenGL;
  bool gpu_conversion = true;

  // Defaults, with base and output size from the primary display (the X screen named by
  // DISPLAY), 1920x1080 when there is none.
  static VideoConfigBuilder with_display_defaults();
  // The same defaults with a given primary display size (nullopt: none found).
  static VideoConfigBuilder with_primary_size(
      std::optional<std::pair<std::uint32_t, std::uint32_t>> size);

  ObsVideoConfig build() const;
};

// How long a caller waits for the OBS thread before it counts libobs as having stopped
// answering. The slowest call seen under heavy load (an encoder start) took about 3 s.
inline constexpr std::chrono::milliseconds kObsCallBound = std::chrono::seconds(60);

// "libobs-opengl" or "libobs-d3d11.dll".
std::string_view graphics_module_file_name(ObsGraphicsModule module);

class ObsStartupConfig {
 public:
  // 44100 Hz stereo audio, the default module paths, the display-default video config, a
  // ConsoleLogger, no module-configuration path, the display named by DISPLAY.
  static ObsStartupConfig with_defaults();

  ObsStartupConfig set_log_sink(std::unique_ptr<LogSink> sink) &&;
  ObsStartupConfig set_video_config(ObsVideoConfig config) &&;

  obs_audio_info2 audio_info{};
  ModuleSearchPaths module_search_paths;
  ObsVideoConfig video_config;
  std::unique_ptr<LogSink> log_sink;  // taken out by start-up
  std::optional<ObsString> module_config_path;
  // The X display libobs renders through (the platform display option); nullopt: the one
  // the DISPLAY environment variable names.
  std::optional<std::string> display_name;
  // See kObsCallBound; tests shorten it.
  std::chrono::milliseconds call_bound = kObsCallBound;
  // Called once, on the thread whose wait passed `call_bound`, when the OBS thread is first
  // counted as no longer answering (ObsRuntime::unresponsive). Must not block.
  std::function<void()> unresponsive_notice;

 private:
  ObsStartupConfig(ModuleSearchPaths paths, ObsVideoConfig video);
};

}  // namespace lumbra
