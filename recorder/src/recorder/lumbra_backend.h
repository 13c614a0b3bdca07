// The `ObsBackend` over the started libobs context: every query runs on the OBS thread and
// blocks until it is answered. Owns the context, so its destruction (the last context copy
// going) shuts libobs down. Worker thread only.
#pragma once

#include <memory>

#include "lumbra/context.h"
#include "recorder/obs_backend.h"

namespace recorder {

class LumbraBackend final : public ObsBackend {
 public:
  explicit LumbraBackend(lumbra::ObsContext context) : context_(std::move(context)) {}

  // The context, for the scene, source and output code that builds the recording pipeline.
  lumbra::ObsContext& context() { return context_; }
  lumbra::ObsContext* obs_context() override { return &context_; }

  std::expected<std::vector<std::string>, support::Error> video_encoder_ids() override;
  std::expected<std::vector<std::string>, support::Error> audio_encoder_ids() override;
  std::expected<std::optional<std::vector<DeviceListItem>>, support::Error> device_list(
      std::string_view source_type) override;
  std::expected<bool, support::Error> source_type_registered(std::string_view source_type) override;
  bool output_type_registered(std::string_view output_type) override;
  bool service_type_registered(std::string_view service_type) override;
  std::expected<std::string, support::Error> libobs_version() override;
  std::expected<void, support::Error> reset_video(const VideoGeometry& geometry) override;
  std::optional<std::string> libobs_stopped_answering() const override;

 private:
  lumbra::ObsContext context_;
};

// The OBS layer's error as the sentence of an error chain ("OBS Error: ...").
support::Error obs_error(const lumbra::ObsWrapperError& error);

}  // namespace recorder
