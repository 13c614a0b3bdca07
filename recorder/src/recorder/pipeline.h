// `PreparedPipeline`: the libobs objects of a prepared scene (capture source, audio sources,
// output with its encoders, the scene "main" and, for streams, the service), owned by the
// `Recorder` in its stages `Configured` and `Recording`.
//
// Dropping a pipeline releases its handles in this order: the output (with the encoders
// bound to it), the service, the capture source, the audio sources, then its share of the
// scene; a libobs object goes back to libobs on the OBS thread once its last handle is gone.
// Worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumbra/data/output/output.h"
#include "lumbra/data/output/packet_callback.h"
#include "lumbra/data/service.h"
#include "lumbra/scenes/scene.h"
#include "lumbra/sources/source.h"
#include "platform/muxer_path.h"
#include "recorder/capture_sources.h"
#include "recorder/encoders/profiles.h"
#include "recorder/settings/diagnostics.h"
#include "recorder/stop_watch.h"
#include "tolvar_transport/capture.h"
#include "tolvar_transport/scene_status.h"

namespace recorder {

// The encoders bound to the pipeline's output, as the preparation log names them.
struct ConfiguredEncoders {
  std::string audio_encoder;  // OBS type id of every audio encoder
  std::size_t audio_tracks = 0;
  std::string video_encoder;  // OBS type id
  VideoTier video_tier = VideoTier::SvtAv1Software;
};

struct PreparedPipeline {
  // Members are destroyed last first: the output goes first, the scene last.
  lumbra::ObsSceneHandle scene;
  // Looks for a captured window that did not exist yet when the scene was prepared.
  std::shared_ptr<CaptureWindowRetry> window_retry;
  std::vector<lumbra::ObsSourceRef> audio_sources;  // in declaration order
  lumbra::ObsSourceRef target_source;
  std::optional<lumbra::ObsServiceRef> service;  // stream and WHIP outputs only
  ConfiguredEncoders encoders;
  // The file a file output writes, checked before each start and watched while it records.
  std::optional<std::filesystem::path> file_path;
  // The link the muxer process writes the file through; outlives the output.
  std::optional<platform::MuxerPath> muxer_path;
  lumbra::ObsOutputRef output;
};

// What a preparation that did not fail gives.
namespace prepare_outcome {
struct Prepared {
  std::string output_descriptor;   // "file:{path}", "{url} (key=***)", "whip:{url}"...
  std::uint32_t output_width = 0;  // libobs's output size after the video reset
  std::uint32_t output_height = 0;
};
// The settings did not resolve: every diagnostic, warnings too, in the resolver's order.
struct Invalid {
  Diagnostics diagnostics;
};
}  // namespace prepare_outcome
using PrepareOutcome = std::variant<prepare_outcome::Prepared, prepare_outcome::Invalid>;

// libobs's cumulative frame counters, in the order of the wire's SegmentStats.
struct OutputFrameCounters {
  std::uint32_t output_total_frames = 0;
  std::uint32_t output_dropped_frames = 0;
  std::uint32_t video_total_frames = 0;
  std::uint32_t video_skipped_frames = 0;
  std::uint32_t render_total_frames = 0;
  std::uint32_t render_lagged_frames = 0;
  bool operator==(const OutputFrameCounters&) const = default;
};

// (width, height)
using VideoSize = std::pair<std::uint32_t, std::uint32_t>;

struct StopSignalReceivers {
  StopSignalReceiver stop;
  DeactivateSignalReceiver deactivate;
  // Holds a handle of the output (and of the OBS runtime) until it is dropped.
  OutputReleasedProbe released;
};

}  // namespace recorder
