// Building the diagnostics of one settings resolution: the fixed messages and the helpers
// that append to the list. A list is appended in the order problems are found and never
// reordered; any diagnostic of severity error makes the settings invalid as a whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvar_transport/diagnostics.h"

namespace recorder {

using Diagnostics = std::vector<tolvar_transport::SettingsDiagnostic>;

void push_error_diagnostic(Diagnostics& diagnostics, std::string path,
                           tolvar_transport::DiagnosticCode code, std::string message);
void push_warning_diagnostic(Diagnostics& diagnostics, std::string path,
                             tolvar_transport::DiagnosticCode code, std::string message);

bool has_error_diagnostic(const Diagnostics& diagnostics);

// "{path}: {message}" of each error diagnostic, in order; warnings are left out.
std::vector<std::string> invalid_settings_messages(const Diagnostics& diagnostics);

// The fixed diagnostic messages. Messages that name a bound or a reason are built where
// they are raised.
namespace diagnostic_text {
inline constexpr std::string_view kMonitorUnavailable = "requested monitor is not available";
inline constexpr std::string_view kWindowRequired =
    "window target must be selected before recording";
inline constexpr std::string_view kWindowUnavailable =
    "requested window is not currently visible; the source attaches when it appears";
inline constexpr std::string_view kGameWindowRequired =
    "game window target must be selected when game capture mode is window";
inline constexpr std::string_view kGameWindowUnavailable =
    "requested game window is not currently capturable";
inline constexpr std::string_view kInvalidResolution =
    "resolution dimensions must be greater than zero";
inline constexpr std::string_view kSourceResolutionUnknown =
    "source resolution is unknown; using default video resolution";
inline constexpr std::string_view kInvalidFps =
    "fps numerator and denominator must be greater than zero";
inline constexpr std::string_view kCustomFps =
    "fps is not one of the advertised presets; it will be treated as custom";
inline constexpr std::string_view kAdapterUnavailable =
    "requested display adapter is not available";
inline constexpr std::string_view kAudioSourceIdInvalid =
    "audio source id must be non-empty and unique";
inline constexpr std::string_view kAudioVolumeInvalid =
    "audio source volume must be between 0 and 100";
inline constexpr std::string_view kApplicationWindowUnavailable =
    "requested application window is not currently visible; the source attaches when it "
    "appears";
inline constexpr std::string_view kAudioDeviceUnavailable =
    "requested audio device is not available";
inline constexpr std::string_view kSampleRateUnavailable =
    "requested audio sample rate is not available";
inline constexpr std::string_view kChannelLayoutUnavailable =
    "requested audio channel layout is not available";
inline constexpr std::string_view kOutputPathRequired = "file recording path must not be empty";
// Our own: a NUL inside the path would cut it short when handed to libobs, so the file
// would land somewhere other than the path that was checked.
inline constexpr std::string_view kOutputPathHasNul =
    "file recording path must not contain a NUL character";
inline constexpr std::string_view kRecordingFormatUnavailable =
    "requested recording format is not available";
inline constexpr std::string_view kRecordingFormatExtensionMismatch =
    "file extension must match the selected recording format";
inline constexpr std::string_view kDestinationNotAvailable =
    "requested output destination is not available";
inline constexpr std::string_view kDestinationNotAdvertised =
    "requested output destination is not advertised";
inline constexpr std::string_view kStreamUrlRequired = "stream URL must not be empty";
inline constexpr std::string_view kStreamKeyRequired = "stream key must not be empty";
inline constexpr std::string_view kWhipUrlRequired = "WHIP URL must not be empty";
inline constexpr std::string_view kVideoEncoderUnavailable =
    "no compatible video encoder is available";
inline constexpr std::string_view kVideoEncoderIncompatible =
    "selected video encoder is not compatible with the selected output destination";
inline constexpr std::string_view kCbrUnsupported =
    "selected video encoder does not support constant-bitrate rate control";
inline constexpr std::string_view kQualityFileOnly =
    "constant-quality rate control on this encoder is only available for file recordings";
inline constexpr std::string_view kAudioEncoderUnavailable =
    "no compatible audio encoder is available";
inline constexpr std::string_view kAudioEncoderIncompatible =
    "selected audio encoder is not compatible with the selected output destination";
inline constexpr std::string_view kWhipRequiresOpus = "WHIP output requires an Opus audio encoder";
}  // namespace diagnostic_text

}  // namespace recorder
