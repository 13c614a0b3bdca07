/*
 * Answers the ObsBackend queries from a started lumbra ObsContext and builds a Recorder from the
 * startup settings. Each query passes the work to a lumbra helper or to the context. or_obs_error
 * turns the OBS layer's ObsWrapperError into a support::Error and keeps the value as it is.
 * build_recorder creates the context from the video, audio, log-sink and answer-bound settings,
 * then wraps it in a LumbraBackend and gathers the capabilities from that backend. Only after both
 * steps succeed does it hand the backend, the platform and the capabilities to the Recorder, so a
 * failure at either step builds no Recorder.
 */
#include "recorder/lumbra_backend.h"

#include <obs.h>

#include "lumbra/data/properties/properties.h"
#include "lumbra/encoders/encoders.h"
#include "lumbra/logger.h"
#include "lumbra/utils/obs_string.h"
#include "recorder/capabilities.h"
#include "recorder/recorder.h"
#include "tolvar_logging/libobs_bridge.h"

namespace recorder {

// Only the display text of the OBS error is kept, as the message of a new error chain.
support::Error obs_error(const lumbra::ObsWrapperError& error) {
  return support::Error::msg(error.display());
}

namespace {

// Converts only the error side of a lumbra result. The void case needs if constexpr because an
// expected of void has no value to move out.
template <class T>
std::expected<T, support::Error> or_obs_error(std::expected<T, lumbra::ObsWrapperError> result) {
  if (!result) return std::unexpected(obs_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// libobs's log lines reach the program's log as events with target "libobs".
class TracingLogSink final : public lumbra::LogSink {
 public:
  // Reports the bridge logger's debug name as this sink's own.
  std::string debug() const override {
    return std::string(tolvar_logging::ObsTracingLogger::kDebugName);
  }
  void log(lumbra::ObsLogLevel level, std::string message) override {
    // The lumbra level enum is passed to the bridge as its raw integer value.
    logger_.log(static_cast<std::int32_t>(level), std::move(message));
  }

 private:
  tolvar_logging::ObsTracingLogger logger_;
};

// Starts from the display defaults and overwrites only the seven geometry values, so every other
// builder field keeps its default. Both the startup config and later resets go through here, so
// they describe the video in the same way.
lumbra::VideoConfigBuilder video_builder(const VideoGeometry& geometry) {
  auto builder = lumbra::VideoConfigBuilder::with_display_defaults();
  builder.base_width = geometry.base_width;
  builder.base_height = geometry.base_height;
  builder.output_width = geometry.output_width;
  builder.output_height = geometry.output_height;
  builder.fps_num = geometry.fps_num;
  builder.fps_den = geometry.fps_den;
  builder.adapter = geometry.adapter_index;
  return builder;
}

}  // namespace

// The two encoder queries differ only in the libobs encoder kind they pass.
std::expected<std::vector<std::string>, support::Error> LumbraBackend::video_encoder_ids() {
  return or_obs_error(lumbra::available_encoder_ids(context_.runtime(), OBS_ENCODER_VIDEO));
}

std::expected<std::vector<std::string>, support::Error> LumbraBackend::audio_encoder_ids() {
  return or_obs_error(lumbra::available_encoder_ids(context_.runtime(), OBS_ENCODER_AUDIO));
}

std::expected<std::optional<std::vector<DeviceListItem>>, support::Error>
LumbraBackend::device_list(std::string_view source_type) {
  // Reads the source type's whole property set on the OBS runtime. A failed read is an error,
  // while a missing or non-list "device_id" gives nullopt, which callers can tell apart from an
  // empty list.
  auto properties = lumbra::source_properties_by_id(source_type, context_.runtime());
  if (!properties) return std::unexpected(obs_error(properties.error()));
  auto it = properties->find("device_id");
  if (it == properties->end()) return std::nullopt;
  const auto* list = it->second.as_list();
  // Both checks must hold: the kind must say List and as_list must give the list data.
  if (it->second.kind != lumbra::ObsPropertyKind::List || !list) return std::nullopt;
  std::vector<DeviceListItem> items;
  for (const auto& item : list->items) {
    const auto* text = std::get_if<std::string>(&item.value);
    // An entry whose value is not a string keeps its name and disabled flag with an empty value,
    // so the result has one item per libobs entry.
    items.push_back({item.name, text ? std::optional(*text) : std::nullopt, item.disabled});
  }
  return items;
}

std::expected<bool, support::Error> LumbraBackend::source_type_registered(
    std::string_view source_type) {
  // The flags result becomes a bool here, so non-zero flags count as registered.
  return or_obs_error(context_.source_output_flags(source_type));
}

bool LumbraBackend::output_type_registered(std::string_view output_type) {
  // Only has_value is checked, so any error, an unknown type included, gives false.
  return lumbra::output_properties_by_id(output_type, context_.runtime()).has_value();
}

bool LumbraBackend::service_type_registered(std::string_view service_type) {
  // The id is copied into an ObsString, so the closure captures text it owns rather than the
  // caller's string_view.
  auto id = lumbra::ObsString(service_type);
  auto known = lumbra::run_on_obs_thread(context_.runtime(), [id] {
    // libobs answers NULL for a service type it does not know.
    obs_properties_t* properties = obs_get_service_properties(id.c_str());
    if (!properties) return false;
    // The property list serves only as a probe and is destroyed at once.
    obs_properties_destroy(properties);
    return true;
  });
  // A failed OBS-thread call and an unknown type both give false.
  return known && *known;
}

std::expected<std::string, support::Error> LumbraBackend::libobs_version() {
  return context_.libobs_version();
}

std::expected<void, support::Error> LumbraBackend::reset_video(const VideoGeometry& geometry) {
  return or_obs_error(context_.reset_video(video_builder(geometry).build()));
}

std::optional<std::string> LumbraBackend::libobs_stopped_answering() const {
  const auto& runtime = context_.runtime();
  // Text comes only after the runtime has marked itself unresponsive, and the bound it names is
  // the runtime's own call bound, which build_recorder sets from the watch.
  if (!runtime.unresponsive()) return std::nullopt;
  return libobs_stopped_answering_text(runtime.call_bound());
}

std::string libobs_stopped_answering_text(std::chrono::milliseconds bound) {
  return "libobs stopped answering within " + lumbra::describe_bound(bound);
}

std::expected<std::unique_ptr<Recorder>, support::Error> build_recorder(
    const InitialVideoConfig& video, platform::PlatformProbe probe,
    const std::filesystem::path& module_config_dir, std::shared_ptr<platform::Platform> platform,
    LibobsAnswerWatch watch) {
  // The sink travels inside the startup config, so it is already in place when the context is
  // created.
  auto config = lumbra::ObsStartupConfig::with_defaults()
                    .set_video_config(video_builder(video).build())
                    .set_log_sink(std::make_unique<TracingLogSink>());
  // The watch's bound and notice go into the runtime's config, and libobs_stopped_answering later
  // reads that bound back.
  config.call_bound = watch.bound;
  config.unresponsive_notice = std::move(watch.notice);
  // Audio is fixed at 48000 samples per second in stereo, whatever the video settings are.
  config.audio_info.samples_per_sec = 48000;
  config.audio_info.speakers = SPEAKERS_STEREO;
  config.audio_info.max_buffering_ms = 0;
  config.audio_info.fixed_buffering = false;
  // The module config folder is passed as text made from the path's string form.
  config.module_config_path = lumbra::ObsString(module_config_dir.string());

  auto context = lumbra::ObsContext::create(std::move(config));
  if (!context) {
    return std::unexpected(obs_error(context.error()).context("failed to initialize ObsContext"));
  }
  auto backend = std::make_unique<LumbraBackend>(std::move(*context));
  // Capabilities are gathered from the probe and the live backend before any Recorder exists. If
  // that fails, the backend that owns the context is destroyed on return, which the header says
  // shuts libobs down.
  auto capabilities = assemble_capabilities(std::move(probe), *backend);
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  return std::make_unique<Recorder>(std::move(backend), std::move(platform),
                                    std::move(*capabilities));
}

}  // namespace recorder
