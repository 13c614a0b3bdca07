// libobs encoders: `ObsVideoEncoder` and `ObsAudioEncoder`, each created from an
// `ObsObjectInfo` on the OBS thread and released there when the last holder goes, and
// `available_encoder_ids`, the encoder types libobs offers. Any thread; the caller waits
// for the OBS thread.
#pragma once

#include <obs/obs.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lumbra/data/obs_data.h"
#include "lumbra/error.h"
#include "lumbra/object_ops.h"
#include "lumbra/release_guard.h"
#include "lumbra/runtime.h"

namespace lumbra {

struct ObsEncoderKind {
  using Pointer = obs_encoder_t*;
  static constexpr std::string_view kGuardName = "_ObsEncoderDropGuard";
  static constexpr std::string_view kTarget = "lumbra::encoders";
  static void release(Pointer encoder) { obs_encoder_release(encoder); }
};
using ObsEncoderPtr = ObsPtr<ObsEncoderKind>;

// What video and audio encoders share: the id and name given, the settings libobs holds
// (read back after creation), the hotkey data, and the encoder itself.
class ObsEncoder {
 public:
  const ObsString& id() const { return id_; }
  const ObsString& name() const { return name_; }
  const ObsRuntime& runtime() const { return runtime_; }
  const ObsEncoderPtr& as_ptr() const { return encoder_; }
  obs_encoder_t* get() const { return encoder_.get(); }

  ImmutableObsData settings() const;
  ImmutableObsData hotkey_data() const;

  // What the constructors hand over (internal to the encoder code; opaque elsewhere).
  struct Created;

 protected:
  explicit ObsEncoder(Created created);

 private:
  ObsEncoderPtr encoder_;
  ObsRuntime runtime_;
  StoredObjectData data_;
  ObsString id_;
  ObsString name_;

  friend class ObsVideoEncoder;
  friend class ObsAudioEncoder;
};

class ObsVideoEncoder : public ObsEncoder {
 public:
  // `obs_video_encoder_create` with the record's id, name, settings (NULL when absent) and
  // hotkey data. NullPointer (no text) when the id is not a registered encoder (libobs 29
  // would make a placeholder) or libobs makes no encoder; InvocationError when the OBS
  // thread cannot run a step. Nothing remains on failure.
  static std::expected<std::shared_ptr<ObsVideoEncoder>, ObsWrapperError> create(
      ObsObjectInfo info, ObsRuntime runtime);

  explicit ObsVideoEncoder(Created created);
};

class ObsAudioEncoder : public ObsEncoder {
 public:
  // As ObsVideoEncoder::create with `obs_audio_encoder_create` and the mixer index.
  static std::expected<std::shared_ptr<ObsAudioEncoder>, ObsWrapperError> create(
      ObsObjectInfo info, std::size_t mixer_index, ObsRuntime runtime);

  explicit ObsAudioEncoder(Created created);
};

// The ids of the registered encoders of `kind` (OBS_ENCODER_AUDIO 0, OBS_ENCODER_VIDEO 1),
// sorted byte-wise ascending; deprecated and internal encoders and ids that are not UTF-8
// are left out. InvocationError when the OBS thread cannot run the walk.
std::expected<std::vector<std::string>, ObsWrapperError> available_encoder_ids(
    const ObsRuntime& runtime, obs_encoder_type kind);

}  // namespace lumbra
