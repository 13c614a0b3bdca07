// Capability assembly: what the recorder can capture, encode and record to on this machine
// now, from a platform probe and what libobs has registered. The result is what
// `get_recorder_capabilities` returns and what settings resolution checks against.
// Worker thread; each libobs query blocks on the OBS thread.
#pragma once

#include <expected>
#include <string_view>

#include "platform/probe.h"
#include "recorder/obs_backend.h"
#include "support/error_chain.h"
#include "tolvar_transport/capabilities.h"
#include "tolvar_transport/error_code.h"

namespace recorder {

// Why per-application audio is unavailable, as the capability reports it.
inline constexpr std::string_view kApplicationAudioUnsupportedReason =
    "requires Windows 10 build 19041 or later";

// Targets, video, audio, encoders and outputs, in this order; the first failure
// (application audio query, encoder lists) ends it.
std::expected<tolvar_transport::RecorderCapabilities, support::Error> assemble_capabilities(
    platform::PlatformProbe probe, ObsBackend& backend);

tolvar_transport::TargetCapabilities target_capabilities(const platform::PlatformProbe& probe);
tolvar_transport::VideoCapabilities video_capabilities(const platform::PlatformProbe& probe);
std::expected<tolvar_transport::AudioCapabilities, support::Error> audio_device_capabilities(
    ObsBackend& backend);
tolvar_transport::OutputCapabilities output_capabilities(ObsBackend& backend);

}  // namespace recorder
