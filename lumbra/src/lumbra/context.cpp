#include "lumbra/context.h"

#include <obs/obs.h>

#include <mutex>

#include "log.h"
#include "lumbra/startup.h"

namespace lumbra {

ObsContext::ObsContext(ObsRuntime runtime, ObsModules modules, ObsStartupConfig config)
    : runtime_(std::move(runtime)),
      modules_(std::make_shared<ObsModules>(std::move(modules))),
      scenes_(std::make_shared<SceneList>()),
      services_(std::make_shared<ServiceList>()),
      outputs_(std::make_shared<OutputList>()),
      startup_info_(std::make_shared<RwLocked<ObsStartupConfig>>(std::move(config))) {}

std::expected<ObsContext, ObsWrapperError> ObsContext::create(ObsStartupConfig config) {
  support::log_event(support::Level::Trace, "lumbra::context", "Getting version number...");
  if (obs_get_version() == 0) return std::unexpected(ObsWrapperError::InvalidDll());
  auto started = ObsRuntime::start(std::move(config));
  if (!started) return std::unexpected(std::move(started.error()));
  return ObsContext(std::move(started->runtime), std::move(started->modules),
                    std::move(started->config));
}

std::string ObsContext::libobs_version() const {
  return lossy_utf8(obs_get_version_string());
}

std::expected<void, ObsWrapperError> ObsContext::reset_video(ObsVideoConfig config) {
  {
    std::shared_lock lock(startup_info_->mutex);
    if (config.graphics_module() != startup_info_->value.video_config.graphics_module()) {
      return std::unexpected(ObsWrapperError::ResetVideoFailureGraphicsModule());
    }
  }
  // Asking an output waits for the OBS thread, so the list is copied and its lock let go
  // first: a closure on the OBS thread may itself be waiting to append to it.
  std::vector<std::shared_ptr<ObsOutputOps>> outputs;
  {
    std::shared_lock lock(outputs_->mutex);
    outputs = outputs_->value;
  }
  for (const auto& output : outputs) {
    // A failed activity question counts as not active: the reset itself will tell.
    if (auto active = output->is_active(); active && *active) {
      return std::unexpected(ObsWrapperError::ResetVideoFailureOutputActive());
    }
  }
  // The record points into `config`, which outlives the call: the caller waits for it.
  obs_video_info info = config.video_info();
  auto status = run_on_obs_thread(runtime_, [info]() mutable { return obs_reset_video(&info); });
  if (!status) return std::unexpected(into_invocation_error(std::move(status.error())));
  if (*status != OBS_VIDEO_SUCCESS) {
    return std::unexpected(
        ObsWrapperError::ResetVideoFailure(reset_video_status_from_code(*status)));
  }
  std::unique_lock lock(startup_info_->mutex);
  startup_info_->value.video_config = std::move(config);
  return {};
}

std::expected<void, ObsWrapperError> ObsContext::wait_for_destroyed_objects() const {
  auto waited = run_on_obs_thread(runtime_, [] { (void)obs_wait_for_destroy_queue(); });
  if (!waited) return std::unexpected(into_invocation_error(std::move(waited.error())));
  return {};
}

std::expected<bool, ObsWrapperError> ObsContext::source_output_flags(std::string_view id) const {
  auto flags = run_on_obs_thread(
      runtime_, [id = ObsString(id)] { return obs_get_source_output_flags(id.c_str()) != 0; });
  if (!flags) return std::unexpected(into_invocation_error(std::move(flags.error())));
  return *flags;
}

}  // namespace lumbra
