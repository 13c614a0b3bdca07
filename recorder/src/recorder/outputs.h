// Output creation and encoder configuration: the libobs output for the declared
// destination (a file, an RTMP or RTMPS stream, a WHIP endpoint) with the service the two
// streaming kinds need, and the video and audio encoders of the resolved `EncoderPlan`
// bound to it.
//
// Worker thread only: every settings write, creation and binding is a blocking call on the
// OBS thread. Failures are error chains over the OBS layer's error; a WHIP type missing
// from libobs carries code `unsupported`, everything else is `internal`. Handles made
// before a failure are dropped.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "lumbra/context.h"
#include "lumbra/data/output/output.h"
#include "lumbra/data/service.h"
#include "platform/muxer_path.h"
#include "recorder/encoders/resolution.h"
#include "recorder/pipeline.h"
#include "support/error_chain.h"
#include "tolvar_transport/output_settings.h"

namespace recorder {

struct CreatedOutput {
  lumbra::ObsOutputRef output;
  std::optional<lumbra::ObsServiceRef> service;   // stream and WHIP only
  std::optional<platform::MuxerPath> muxer_path;  // files libobs's muxer process writes
};

// The libobs output type that records `format` ("ffmpeg_muxer", or "mp4_output" for hybrid
// MP4).
std::string_view file_output_type(tolvar_transport::RecordingFormat format);

// The output (and service) for the declared output settings.
std::expected<CreatedOutput, support::Error> create_output(
    const lumbra::ObsContext& context, const tolvar_transport::OutputSettings& settings);

// The video encoder and T + 1 audio encoders (track 0 the master mix, track t audio source
// t) of `plan`, created and bound to `output`, which must be inactive.
std::expected<ConfiguredEncoders, support::Error> configure_encoders(
    const EncoderPlan& plan, const lumbra::ObsContext& context, const lumbra::ObsOutputRef& output);

}  // namespace recorder
