// `ObsOutputRef`: the owned handle of one libobs output (the file recorder, RTMP stream or
// WHIP publisher), with its settings, hotkey data, attached encoders and service, signal
// channels and packet taps. Copies share all of these; the output is released on the OBS
// thread when the last holder of its pointer goes (copies, the signal manager, packet
// registrations, pending calls). Made through `ObsContext::create_output`, which keeps a
// copy for the context's life. Any thread but the OBS thread; libobs calls run on the OBS
// thread and the caller waits. Control operations: lumbra/data/output/traits.h.
#pragma once

#include <obs/obs.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "lumbra/data/obs_data.h"
#include "lumbra/data/output/output_signals.h"
#include "lumbra/data/output/traits.h"
#include "lumbra/data/service.h"
#include "lumbra/object_ops.h"

namespace lumbra {

class ObsOutputRef : public ObsObjectOps, public ObsOutputOps {
 public:
  // `obs_output_create` with the record's id, name, settings and hotkey data (NULL when
  // absent), then its settings read back as the stored settings and its ten signals
  // connected. NullPointer (no text) when the type id is not registered (libobs 29 would
  // make a placeholder: "mp4_output", "whip_output" are not there) or libobs makes no
  // output; InvocationError when the OBS thread cannot run a step. Nothing remains on
  // failure.
  static std::expected<ObsOutputRef, ObsWrapperError> create(ObsObjectInfo info,
                                                             ObsRuntime runtime);

  // Binds `service` to the output and keeps a copy (the output is released before it).
  // OutputAlreadyActive on an active output; nothing changes then.
  std::expected<void, ObsWrapperError> set_service(const ObsServiceRef& service) const;
  // The service last set, if any.
  std::optional<ObsServiceRef> current_service() const;

  // ObsObjectOps
  std::unique_ptr<ObsObjectOps> clone_boxed() const override;
  std::string debug() const override;
  void replace_settings(ImmutableObsData data) override;
  void replace_hotkey_data(ImmutableObsData data) override;
  const ObsRuntime& runtime() const override { return runtime_; }
  ImmutableObsData settings() const override;
  ImmutableObsData hotkey_data() const override;
  ObsString id() const override { return id_; }
  ObsString name() const override { return name_; }
  // Refuses an active output with OutputAlreadyActive (`data` is dropped); otherwise
  // obs_output_update and the frozen data becomes the stored settings.
  std::expected<void, ObsWrapperError> update_settings(ObsData data) override;

  // ObsOutputOps
  const ObsOutputPtr& as_ptr() const override { return output_; }
  const ObsOutputSignals& signal_manager() const override { return *signal_manager_; }
  VideoEncoderSlot& curr_video_encoder() const override { return *video_encoder_; }
  AudioEncoderMap& audio_encoders() const override { return *audio_encoders_; }
  const std::shared_ptr<PacketTaps>& packet_taps() const override { return packet_taps_; }

 private:
  struct ServiceSlot;

  ObsOutputRef(std::shared_ptr<ObsOutputSignals> signals, std::shared_ptr<StoredObjectData> stored,
               ObsString id, ObsString name, ObsRuntime runtime, ObsOutputPtr output);

  // Released last first: the signal manager goes first, the service last, after the
  // output it served.
  std::shared_ptr<ServiceSlot> service_;
  ObsOutputPtr output_;
  ObsRuntime runtime_;
  ObsString name_;
  ObsString id_;
  std::shared_ptr<PacketTaps> packet_taps_;
  std::shared_ptr<AudioEncoderMap> audio_encoders_;
  std::shared_ptr<VideoEncoderSlot> video_encoder_;
  std::shared_ptr<StoredObjectData> stored_;  // shared by copies
  std::shared_ptr<ObsOutputSignals> signal_manager_;
};

}  // namespace lumbra
