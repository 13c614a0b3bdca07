// What the recording core asks of the started libobs context for settings, capabilities
// and the video reset, behind one interface.
//
// The real implementation (lumbra_backend.h) owns the OBS context and hands each query to
// the OBS thread, blocking until it is answered. Tests put a fake in its place to decide
// which encoders, devices and output types exist. Owned by the `Recorder`; called on the
// worker thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error_chain.h"

namespace lumbra {
class ObsContext;
}

namespace recorder {

// One entry of a source type's "device_id" list property.
struct DeviceListItem {
  std::string name;
  std::optional<std::string> value;  // none when the entry's value is not a text
  bool disabled = false;
  bool operator==(const DeviceListItem&) const = default;
};

// The seven values of a libobs video reset: sizes, frame rate and display adapter.
struct VideoGeometry {
  std::uint32_t base_width = 0;
  std::uint32_t base_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 0;
  std::uint32_t adapter_index = 0;
  bool operator==(const VideoGeometry&) const = default;
};

class ObsBackend {
 public:
  virtual ~ObsBackend() = default;

  // The registered encoder type ids of each kind, in libobs's order. Fails with the OBS
  // layer's error.
  virtual std::expected<std::vector<std::string>, support::Error> video_encoder_ids() = 0;
  virtual std::expected<std::vector<std::string>, support::Error> audio_encoder_ids() = 0;

  // The items of the "device_id" property of a source type: none when the type has no such
  // property or it is not a list. Fails when the property list cannot be read.
  virtual std::expected<std::optional<std::vector<DeviceListItem>>, support::Error> device_list(
      std::string_view source_type) = 0;

  // Whether a source type is registered (non-zero output flags). Fails only when the OBS
  // thread cannot be called.
  virtual std::expected<bool, support::Error> source_type_registered(
      std::string_view source_type) = 0;

  // Whether libobs knows an output type (it gives a property list for it); any failure
  // counts as not registered.
  virtual bool output_type_registered(std::string_view output_type) = 0;
  // The same for a service type.
  virtual bool service_type_registered(std::string_view service_type) = 0;

  // The libobs version text.
  virtual std::expected<std::string, support::Error> libobs_version() = 0;

  // Resets libobs's video; fails with the OBS layer's error (reset status, an active output,
  // a missing graphics module).
  virtual std::expected<void, support::Error> reset_video(const VideoGeometry& geometry) = 0;

  // Once a wait for the OBS thread has passed its bound, libobs counts as stopped for good:
  // the failure text every request and an active recording then get ("libobs stopped
  // answering within 60 s"). None while libobs answers.
  virtual std::optional<std::string> libobs_stopped_answering() const { return std::nullopt; }

  // The started libobs context that recording pipelines are built in; null for fakes,
  // which cannot record.
  virtual lumbra::ObsContext* obs_context() { return nullptr; }
};

}  // namespace recorder
