// `ObsContext`: the started libobs context of the process and the recording core's way
// into the OBS layer.
//
// Created once (ObsContext::create starts the OBS thread and libobs and blocks until they
// are up). Copies share everything: the configuration, the lists of outputs, services and
// scenes made through the context, the registered modules and the runtime. Nothing is
// removed from the lists, so every object made through the context lives at least as long
// as some copy of it. When the last copy goes, the fields are released in this order:
// configuration, outputs, services, scenes, modules, runtime (whose last copy shuts libobs
// down and ends the OBS thread).
//
// Any thread may use a context; each list and the configuration have their own
// reader-writer lock, and no operation holds two of them at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra/data/output/traits.h"
#include "lumbra/error.h"
#include "lumbra/runtime.h"
#include "lumbra/startup_config.h"
#include "lumbra/utils/modules.h"

namespace lumbra {

// Handles of later layers, held in the context's lists as shared owners: the context only
// keeps them alive and never looks inside.
class ObsServiceRef;
class ObsSceneHandle;
class ObsData;
template <typename Id>
class EncoderSetup;
template <typename Table>
class EncoderId;
struct VideoEncoderIdTable;
struct AudioEncoderIdTable;
using ObsVideoEncoderSetup = EncoderSetup<EncoderId<VideoEncoderIdTable>>;
using ObsAudioEncoderSetup = EncoderSetup<EncoderId<AudioEncoderIdTable>>;
class ObsOutputRef;
struct ObsObjectInfo;
struct RawVideoCallbackOptions;
struct RawVideoFrame;

// How long capture_frame waits for a frame; a wait whose deadline lies beyond the clock's
// range has no limit.
using FrameCaptureWait = std::chrono::duration<std::uint64_t, std::milli>;

// A value behind its own reader-writer lock, shared between context copies.
template <class T>
struct RwLocked {
  RwLocked() = default;
  explicit RwLocked(T initial) : value(std::move(initial)) {}

  mutable std::shared_mutex mutex;
  T value;  // guarded by mutex
};

// Takes every entry that holds the libobs object `target` out of `list`. The entries are
// released after the lock is let go, so no release runs under it.
template <typename Entry, typename Pointer>
void forget_entries(RwLocked<std::vector<std::shared_ptr<Entry>>>& list, Pointer target) {
  std::vector<std::shared_ptr<Entry>> forgotten;
  std::unique_lock lock(list.mutex);
  auto first_forgotten =
      std::stable_partition(list.value.begin(), list.value.end(),
                            [&](const auto& entry) { return entry->as_ptr().get() != target; });
  std::move(first_forgotten, list.value.end(), std::back_inserter(forgotten));
  list.value.erase(first_forgotten, list.value.end());
  lock.unlock();
}

class ObsContext {
 public:
  using OutputList = RwLocked<std::vector<std::shared_ptr<ObsOutputOps>>>;
  using ServiceList = RwLocked<std::vector<std::shared_ptr<ObsServiceRef>>>;
  using SceneList = RwLocked<std::vector<std::shared_ptr<ObsSceneHandle>>>;

  // Checks that libobs answers a version (InvalidDll when it says 0) and starts the
  // runtime with `config`; the runtime's errors come back unchanged. Blocks until libobs
  // has started or failed.
  static std::expected<ObsContext, ObsWrapperError> create(ObsStartupConfig config);

  // libobs's version text, read on the calling thread.
  std::string libobs_version() const;

  // Resets libobs's video to `config` on the OBS thread. Refuses another graphics module
  // (ResetVideoFailureGraphicsModule) and any active output made through the context
  // (ResetVideoFailureOutputActive) before touching libobs; libobs's refusal is
  // ResetVideoFailure with its status. On success the context keeps `config`.
  std::expected<void, ObsWrapperError> reset_video(ObsVideoConfig config);

  // Waits, on the OBS thread, until libobs has destroyed every object whose last reference
  // has gone: libobs destroys sources on a thread of its own, after their release returned.
  // Some plugins share state between their sources without a lock (the PulseAudio input
  // tears down its connection with its last source), so a source made while one of its type
  // is still being destroyed can corrupt the process's heap.
  std::expected<void, ObsWrapperError> wait_for_destroyed_objects() const;

  // Whether libobs knows the source type `id` (non-zero output flags), on the OBS thread.
  std::expected<bool, ObsWrapperError> source_output_flags(std::string_view id) const;

  // A new, empty settings object bound to the context's runtime (ObsData::create).
  // Defined with ObsData in lumbra/data/obs_data.cpp; include lumbra/data/obs_data.h.
  std::expected<ObsData, ObsWrapperError> new_data() const;

  // Creates the scene `name`, keeps a copy in the scenes list for the context's whole life,
  // and with a `channel` shows it on that output channel; a channel above 63 fails with
  // InvalidOperation while the listed scene stays. Defined with the scene handle in
  // lumbra/scenes/scene.cpp; include lumbra/scenes/scene.h.
  std::expected<ObsSceneHandle, ObsWrapperError> create_scene(
      std::string_view name, std::optional<std::uint32_t> channel = std::nullopt) const;

  // Creates the output (ObsOutputRef::create) and keeps a copy in the outputs list for the
  // context's whole life. Defined in lumbra/data/output/output.cpp; include
  // lumbra/data/output/output.h.
  std::expected<ObsOutputRef, ObsWrapperError> create_output(ObsObjectInfo info) const;

  // Creates the streaming service (ObsServiceRef::create) and keeps a copy in the services
  // list for the context's whole life. Defined in lumbra/data/service.cpp; include
  // lumbra/data/service.h.
  std::expected<ObsServiceRef, ObsWrapperError> create_service(ObsObjectInfo info) const;

  // Drop the context's own copy of `output` (or `service`), so that the object goes back to
  // libobs once its other holders are gone: a caller that replaces its outputs (every new
  // recording pipeline) must not leave each old one alive for the context's whole life.
  // Nothing happens for an object the context does not list. Defined beside create_output
  // and create_service.
  void forget_output(const ObsOutputOps& output) const;
  void forget_service(const ObsServiceRef& service) const;

  // Takes one frame of libobs's video output: registers a raw-video callback for
  // `options`, waits up to `timeout` for the first usable frame and removes the callback
  // again before returning. Blocks the calling thread, which must be neither the OBS thread
  // nor inside a raw-video callback (InvalidOperation "capture_frame must not be called on
  // the OBS runtime thread or from inside a raw video callback"). FrameCaptureTimeout when
  // no frame came in time; the registration's errors unchanged. Defined in
  // lumbra/data/video/capture_frame.cpp; include lumbra/data/video/raw_callback.h.
  std::expected<RawVideoFrame, ObsWrapperError> capture_frame(RawVideoCallbackOptions options,
                                                              FrameCaptureWait timeout) const;

  // The registered encoders of each kind as setups without settings, sorted by id
  // (available_encoder_ids); InvocationError when the OBS thread cannot list them. A setup
  // for one id (ids outside the tables become `Other`). Defined in
  // lumbra/encoders/encoder_setup.cpp; include lumbra/encoders/encoder_setup.h.
  std::expected<std::vector<ObsVideoEncoderSetup>, ObsWrapperError> list_video_encoders() const;
  std::expected<std::vector<ObsAudioEncoderSetup>, ObsWrapperError> list_audio_encoders() const;
  ObsVideoEncoderSetup video_encoder_setup(std::string_view id) const;
  ObsAudioEncoderSetup audio_encoder_setup(std::string_view id) const;

  const ObsRuntime& runtime() const { return runtime_; }
  const ObsModules& modules() const { return *modules_; }
  // The configuration libobs was started with (its log sink is gone); read it under
  // startup_info()->mutex.
  const std::shared_ptr<RwLocked<ObsStartupConfig>>& startup_info() const { return startup_info_; }

  // The lists that the output, service and scene factories append to (under the write
  // lock, for the append only).
  const std::shared_ptr<OutputList>& outputs() const { return outputs_; }
  const std::shared_ptr<ServiceList>& services() const { return services_; }
  const std::shared_ptr<SceneList>& scenes() const { return scenes_; }

 private:
  ObsContext(ObsRuntime runtime, ObsModules modules, ObsStartupConfig config);

  // Declared in the reverse of their release order: members are destroyed last first.
  ObsRuntime runtime_;
  std::shared_ptr<ObsModules> modules_;
  std::shared_ptr<SceneList> scenes_;
  std::shared_ptr<ServiceList> services_;
  std::shared_ptr<OutputList> outputs_;
  std::shared_ptr<RwLocked<ObsStartupConfig>> startup_info_;
};

}  // namespace lumbra
