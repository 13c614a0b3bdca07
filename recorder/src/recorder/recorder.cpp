#include "recorder/recorder.h"

#include <fmt/format.h>

#include "log.h"
#include "recorder/capabilities.h"
#include "recorder/coded_error.h"
#include "recorder/debug_text.h"

namespace recorder {

namespace tt = tolvar_transport;

namespace {

constexpr std::string_view kLogTarget = "tolvar_recorder::recorder";

template <class T>
std::string list_text(const std::vector<T>& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(debug_text(item));
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

void log_unresolved(const tt::RecorderSettings& settings, const InvalidSettings& invalid,
                    const tt::RecorderCapabilities& capabilities) {
  support::log_event(
      support::Level::Warn, kLogTarget, "settings did not resolve",
      {{"target", debug_text(settings.target)}, {"diagnostics", list_text(invalid.diagnostics)}});
  if (support::log_enabled(support::Level::Debug, kLogTarget)) {
    support::log_event(support::Level::Debug, kLogTarget, "capturable windows at resolution time",
                       {{"windows", list_text(capabilities.targets.windows)},
                        {"game_windows", list_text(capabilities.targets.game_windows)}});
  }
}

}  // namespace

Recorder::Recorder(std::unique_ptr<ObsBackend> backend,
                   std::shared_ptr<platform::Platform> platform,
                   tt::RecorderCapabilities capabilities)
    : backend_(std::move(backend)),
      platform_(std::move(platform)),
      capabilities_(std::move(capabilities)) {}

Recorder::~Recorder() {
  // A running output is stopped, and its drain waited for, before its pipeline and then
  // libobs go; an output that already stopped by itself refuses, which changes nothing.
  if (PreparedPipeline* pipeline = stage_.is_recording() ? stage_.pipeline() : nullptr) {
    (void)pipeline->output.stop();
  }
}

std::expected<tt::RecorderCapabilities, support::Error> Recorder::capabilities(bool refresh) {
  if (refresh) {
    auto probe = platform::probe_platform(*platform_);
    if (!probe) return std::unexpected(std::move(probe.error()));
    auto assembled = assemble_capabilities(std::move(*probe), *backend_);
    if (!assembled) return std::unexpected(std::move(assembled.error()));
    capabilities_ = std::move(*assembled);
  }
  return capabilities_;
}

std::expected<ResolutionOutcome, support::Error> Recorder::resolve_settings(
    const tt::RecorderSettings& settings) {
  auto capabilities = this->capabilities(true);
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  auto outcome = resolve_against(settings, *capabilities);
  if (const auto* invalid = std::get_if<InvalidSettings>(&outcome)) {
    log_unresolved(settings, *invalid, *capabilities);
  }
  return outcome;
}

std::expected<void, support::Error> Recorder::reset_video(const tt::ResolvedVideoSettings& video) {
  if (stage_.is_recording()) {
    return std::unexpected(
        coded(tt::ErrorCode::InvalidState, "cannot reset_video while recording"));
  }
  VideoGeometry geometry{video.base_width,    video.base_height, video.output_width,
                         video.output_height, video.fps_num,     video.fps_den,
                         video.adapter_index};
  auto reset = backend_->reset_video(geometry);
  if (!reset) return std::unexpected(std::move(reset.error()).context("obs_reset_video failed"));
  return {};
}

void Recorder::finish_stop() {
  if (!stage_.is_recording()) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "finish_stop called while not recording; ignoring");
    return;
  }
  // The pipeline goes back unchanged: the next preparation takes it down (the context forgets
  // its output and service, the scene is cleared and reused). Dropping it here would leave
  // the scene, its sources and the output to the context's lists until libobs shuts down.
  auto& recording = std::get<RecorderStage::Recording>(stage_.value);
  stage_.value = RecorderStage::Configured{std::move(recording.pipeline)};
}

std::expected<std::string, support::Error> Recorder::libobs_version() {
  return backend_->libobs_version();
}

}  // namespace recorder
