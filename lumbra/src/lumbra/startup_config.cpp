/*
 * Turns editable video settings and defaults into the records libobs is started with.
 * VideoConfigBuilder takes its sizes from the primary display, or 1920x1080 when there is none.
 * build() copies the builder's fields into an obs_video_info, casting the integer fields to libobs
 * enum types, and wraps it in an ObsVideoConfig whose graphics-module pointer targets a heap
 * string it owns. ObsStartupConfig::with_defaults assembles audio, module paths, video and a
 * console sink; the rvalue-qualified setters let those defaults be changed in one chained
 * expression.
 */
#include "lumbra/startup_config.h"

#include "lumbra/utils/initialization/linux.h"

namespace lumbra {

ObsVideoConfig::ObsVideoConfig(const obs_video_info& info, ObsString graphics_module,
                               float sdr_white_level, float hdr_nominal_peak_level)
    : video_info_(std::make_unique<obs_video_info>(info)),
      graphics_module_(std::make_unique<ObsString>(std::move(graphics_module))),
      sdr_white_level_(sdr_white_level),
      hdr_nominal_peak_level_(hdr_nominal_peak_level) {
  // The record and the name both sit behind unique_ptr, so moving the config transfers the heap
  // blocks and this pointer stays valid.
  video_info_->graphics_module = graphics_module_->c_str();
}

std::string_view graphics_module_file_name(ObsGraphicsModule module) {
  return module == ObsGraphicsModule::D3D11 ? "libobs-d3d11.dll" : "libobs-opengl";
}

VideoConfigBuilder VideoConfigBuilder::with_primary_size(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  VideoConfigBuilder builder;
  // Example: nullopt gives 1920x1080 for both base and output; a 1280x720 display sets both to
  // 1280x720.
  auto [width, height] = size.value_or(std::pair<std::uint32_t, std::uint32_t>{1920, 1080});
  builder.base_width = builder.output_width = width;
  builder.base_height = builder.output_height = height;
  return builder;
}

VideoConfigBuilder VideoConfigBuilder::with_display_defaults() {
  return with_primary_size(primary_display_size(std::nullopt));
}

ObsVideoConfig VideoConfigBuilder::build() const {
  obs_video_info info{};
  info.fps_num = fps_num;
  info.fps_den = fps_den;
  info.base_width = base_width;
  info.base_height = base_height;
  info.output_width = output_width;
  info.output_height = output_height;
  // These casts do no range check: whatever number a field holds is passed to libobs as that enum.
  info.output_format = static_cast<video_format>(output_format);
  info.adapter = adapter;
  info.gpu_conversion = gpu_conversion;
  info.colorspace = static_cast<video_colorspace>(colorspace);
  info.range = static_cast<video_range_type>(range);
  info.scale_type = static_cast<obs_scale_type>(scale_type);
  return ObsVideoConfig(info, ObsString(graphics_module_file_name(graphics_module)),
                        sdr_white_level, hdr_nominal_peak_level);
}

ObsStartupConfig::ObsStartupConfig(ModuleSearchPaths paths, ObsVideoConfig video)
    : module_search_paths(std::move(paths)), video_config(std::move(video)) {}

ObsStartupConfig ObsStartupConfig::with_defaults() {
  ObsStartupConfig config(ModuleSearchPaths::defaults(),
                          VideoConfigBuilder::with_display_defaults().build());
  config.audio_info.samples_per_sec = 44100;
  config.audio_info.speakers = SPEAKERS_STEREO;
  config.audio_info.max_buffering_ms = 0;
  config.audio_info.fixed_buffering = false;
  config.log_sink = std::make_unique<ConsoleLogger>();
  return config;
}

// Called on an rvalue, e.g. std::move(config).set_log_sink(sink), and returns the moved config.
ObsStartupConfig ObsStartupConfig::set_log_sink(std::unique_ptr<LogSink> sink) && {
  log_sink = std::move(sink);
  return std::move(*this);
}

ObsStartupConfig ObsStartupConfig::set_video_config(ObsVideoConfig config) && {
  video_config = std::move(config);
  return std::move(*this);
}

}  // namespace lumbra
