// Problems found in settings, each named by its settings path. Built by the recording core;
// only ever written.
#pragma once

#include <string>

#include "tolvar_transport/json/codec.h"

namespace tolvar_transport {

// An Error makes the settings unusable (not stored, prepared or reported valid); a Warning
// leaves them usable. The resolver gives no Info; clients must accept it.
enum class DiagnosticSeverity { Info, Warning, Error };

// Written by name, never by number; the order is part of the protocol.
enum class DiagnosticCode {
  // The wire names in Json<DiagnosticCode> below pair with these enumerators one for one and in
  // this order, so AudioDeviceUnavailable is written "audio_device_unavailable". An enumerator
  // added or moved here needs its name at the same position in that list.
  AudioDeviceUnavailable,
  AudioSourceIdInvalid,
  AudioSourceLimitExceeded,
  ApplicationAudioUnsupported,
  SampleRateUnavailable,
  ChannelLayoutUnavailable,
  InvalidResolution,
  SourceResolutionUnknown,
  InvalidFps,
  CustomFps,
  AdapterUnavailable,
  OutputPathRequired,
  StreamUrlRequired,
  StreamKeyRequired,
  WhipUrlRequired,
  RecordingFormatUnavailable,
  RecordingFormatExtensionMismatch,
  DestinationUnavailable,
  MonitorUnavailable,
  WindowRequired,
  WindowUnavailable,
  GameWindowRequired,
  GameWindowUnavailable,
  VideoEncoderUnavailable,
  VideoEncoderIncompatible,
  AudioEncoderUnavailable,
  AudioEncoderIncompatible,
  WhipRequiresOpus,
  // InvalidNumericValue is also the code a SettingsDiagnostic carries when none is given.
  InvalidNumericValue,
  RateControlUnsupported,
};

// A default-built diagnostic is an Error with code InvalidNumericValue. So one whose severity is
// never set still makes the settings unusable rather than passing as a warning.
struct SettingsDiagnostic {
  std::string path;  // dotted, positions from 0 in brackets: "audio.sources[2].input.device"
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  DiagnosticCode code = DiagnosticCode::InvalidNumericValue;
  std::string message;
  // The defaulted comparison checks all four fields in order, message text included. Two
  // diagnostics with the same path and code but different wording are unequal.
  bool operator==(const SettingsDiagnostic&) const = default;
};

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<DiagnosticSeverity> {
  // The names pair with Info, Warning and Error by position, so severities go on the wire as
  // "info", "warning" and "error".
  static constexpr auto desc =
      external_enum<DiagnosticSeverity>("DiagnosticSeverity", {"info", "warning", "error"});
};
template <>
struct Json<DiagnosticCode> {
  // Each name is the snake_case form of the enumerator at the same position in DiagnosticCode.
  static constexpr auto desc =
      external_enum<DiagnosticCode>("DiagnosticCode", {"audio_device_unavailable",
                                                       "audio_source_id_invalid",
                                                       "audio_source_limit_exceeded",
                                                       "application_audio_unsupported",
                                                       "sample_rate_unavailable",
                                                       "channel_layout_unavailable",
                                                       "invalid_resolution",
                                                       "source_resolution_unknown",
                                                       "invalid_fps",
                                                       "custom_fps",
                                                       "adapter_unavailable",
                                                       "output_path_required",
                                                       "stream_url_required",
                                                       "stream_key_required",
                                                       "whip_url_required",
                                                       "recording_format_unavailable",
                                                       "recording_format_extension_mismatch",
                                                       "destination_unavailable",
                                                       "monitor_unavailable",
                                                       "window_required",
                                                       "window_unavailable",
                                                       "game_window_required",
                                                       "game_window_unavailable",
                                                       "video_encoder_unavailable",
                                                       "video_encoder_incompatible",
                                                       "audio_encoder_unavailable",
                                                       "audio_encoder_incompatible",
                                                       "whip_requires_opus",
                                                       "invalid_numeric_value",
                                                       "rate_control_unsupported"});
};
template <>
struct Json<SettingsDiagnostic> {
  using S = SettingsDiagnostic;
  // A record writes its fields as a JSON object in the order listed, with the enums as quoted
  // names. For example:
  // {"path":"audio.sources[2].input.device","severity":"error","code":"invalid_numeric_value","message":"..."}.
  static constexpr auto desc =
      record("SettingsDiagnostic", field("path", &S::path), field("severity", &S::severity),
             field("code", &S::code), field("message", &S::message));
};

}  // namespace tolvar_transport::json
