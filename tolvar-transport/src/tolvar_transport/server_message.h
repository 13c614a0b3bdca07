// What the recorder sends: one `ServerMessage` per line, written compactly by
// `ServerMessage::serialize`; the caller appends the line end. Server messages are only
// written, never read. Response bodies and what they carry also have debug texts
// (json::debug_text), used in failure texts and logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvar_transport/capabilities.h"
#include "tolvar_transport/capture.h"
#include "tolvar_transport/diagnostics.h"
#include "tolvar_transport/error_code.h"
#include "tolvar_transport/events.h"
#include "tolvar_transport/identity.h"
#include "tolvar_transport/json/codec.h"
#include "tolvar_transport/resolved_settings.h"
#include "tolvar_transport/scene_status.h"
#include "tolvar_transport/settings.h"
#include "tolvar_transport/snapshot.h"

namespace tolvar_transport {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::string_view kServerVersion = "0.2.1";

// The payload of a successful prepare_scene.
struct PreparedScene {
  SceneStatus status;  // read right after preparing
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
};

// Why a recording command was refused in the recorder's present state.
struct RecordingRejection {
  struct NotPrepared {};
  struct RecordingActive {
    RecordingIdentity active;  // the recording in progress
  };
  struct UnknownRecording {};
  struct NotDraining {};
  struct InvalidSettings {
    std::vector<SettingsDiagnostic> diagnostics;
  };
  // Part of the protocol; no path of this recorder produces it.
  struct ScreenCapturePermissionDenied {};
  std::variant<NotPrepared, RecordingActive, UnknownRecording, NotDraining, InvalidSettings,
               ScreenCapturePermissionDenied>
      value;
};

struct ResponseBody {
  struct Ack {};
  struct ScenePrepared {
    PreparedScene prepared;
  };
  struct SceneStatus {
    ::tolvar_transport::SceneStatus status;
  };
  struct Capabilities {
    RecorderCapabilities capabilities;
  };
  struct Settings {
    SettingsRevision revision;  // of the stored settings
    RecorderSettings settings;
    std::optional<ResolvedRecorderSettings> resolved;  // absent when resolution failed
  };
  struct Validation {
    bool valid = false;  // no diagnostic has severity error
    std::vector<SettingsDiagnostic> diagnostics;
    std::optional<ResolvedRecorderSettings> resolved;  // present only when valid
  };
  struct RecorderState {
    RecorderSnapshot snapshot;
  };
  struct RecordingRejected {
    RecordingRejection rejection;
    RecorderSnapshot snapshot;  // the state at the moment of the refusal
  };
  struct Frame {
    CapturedFrame frame;
  };
  struct Version {
    std::string version;  // the version text libobs reports
  };
  struct Pong {};
  struct Error {
    std::string message;  // the failure with its causes, outermost first, joined by ": "
    ErrorCode code = ErrorCode::Internal;
  };
  std::variant<Ack, ScenePrepared, SceneStatus, Capabilities, Settings, Validation, RecorderState,
               RecordingRejected, Frame, Version, Pong, Error>
      value;
};

struct ServerMessage {
  // The greeting, first on every connection; see hello().
  struct Hello {
    std::uint32_t protocol_version;  // no initializer: first alternative, see hello()
    std::string server_version;
  };
  struct Response {
    std::uint64_t id = 0;  // the request's id
    ResponseBody body;
  };
  struct Event {
    RecorderEpoch epoch;
    RecordingRevision revision;  // of this event
    RecorderEvent event;
  };
  // How many events this connection missed because it fell behind.
  struct EventGap {
    std::uint64_t missed = 0;
  };
  std::variant<Hello, Response, Event, EventGap> value;

  // The greeting with this program's protocol and version.
  static ServerMessage hello();

  // Appends the compact JSON text of this message (no line end) to `out`. Fails only when
  // a nested value cannot be written (a file path that is not valid UTF-8); `out` is then
  // left as it was. Any thread.
  json::WriteResult serialize(std::string& out) const;
};

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<PreparedScene> {
  static constexpr auto desc = record("PreparedScene", field("status", &PreparedScene::status),
                                      field("output_width", &PreparedScene::output_width),
                                      field("output_height", &PreparedScene::output_height));
};
template <>
struct Json<RecordingRejection::RecordingActive> {
  static constexpr auto desc =
      variant_fields(field("active", &RecordingRejection::RecordingActive::active));
};
template <>
struct Json<RecordingRejection::InvalidSettings> {
  static constexpr auto desc =
      variant_fields(field("diagnostics", &RecordingRejection::InvalidSettings::diagnostics));
};
template <>
struct Json<RecordingRejection> {
  static constexpr auto desc = external_enum<RecordingRejection>(
      "RecordingRejection",
      {"not_prepared", "recording_active", "unknown_recording", "not_draining", "invalid_settings",
       "screen_capture_permission_denied"});
};

template <>
struct Json<ResponseBody::ScenePrepared> {
  static constexpr auto desc =
      variant_fields(field("prepared", &ResponseBody::ScenePrepared::prepared));
};
template <>
struct Json<ResponseBody::SceneStatus> {
  static constexpr auto desc = variant_fields(field("status", &ResponseBody::SceneStatus::status));
};
template <>
struct Json<ResponseBody::Capabilities> {
  static constexpr auto desc =
      variant_fields(field("capabilities", &ResponseBody::Capabilities::capabilities));
};
template <>
struct Json<ResponseBody::Settings> {
  using B = ResponseBody::Settings;
  static constexpr auto desc =
      variant_fields(field("revision", &B::revision), field("settings", &B::settings),
                     field("resolved", &B::resolved));
};
template <>
struct Json<ResponseBody::Validation> {
  using B = ResponseBody::Validation;
  static constexpr auto desc =
      variant_fields(field("valid", &B::valid), field("diagnostics", &B::diagnostics),
                     field("resolved", &B::resolved));
};
template <>
struct Json<ResponseBody::RecorderState> {
  static constexpr auto desc =
      variant_fields(field("snapshot", &ResponseBody::RecorderState::snapshot));
};
template <>
struct Json<ResponseBody::RecordingRejected> {
  using B = ResponseBody::RecordingRejected;
  static constexpr auto desc =
      variant_fields(field("rejection", &B::rejection), field("snapshot", &B::snapshot));
};
template <>
struct Json<ResponseBody::Frame> {
  static constexpr auto desc = variant_fields(field("frame", &ResponseBody::Frame::frame));
};
template <>
struct Json<ResponseBody::Version> {
  static constexpr auto desc = variant_fields(field("version", &ResponseBody::Version::version));
};
template <>
struct Json<ResponseBody::Error> {
  static constexpr auto desc = variant_fields(field("message", &ResponseBody::Error::message),
                                              field("code", &ResponseBody::Error::code));
};
template <>
struct Json<ResponseBody> {
  static constexpr auto desc = external_enum<ResponseBody>(
      "ResponseBody",
      {"ack", "scene_prepared", "scene_status", "capabilities", "settings", "validation",
       "recorder_state", "recording_rejected", "frame", "version", "pong", "error"});
};

template <>
struct Json<ServerMessage::Hello> {
  static constexpr auto desc =
      variant_fields(field("protocol_version", &ServerMessage::Hello::protocol_version),
                     field("server_version", &ServerMessage::Hello::server_version));
};
template <>
struct Json<ServerMessage::Response> {
  static constexpr auto desc = variant_fields(field("id", &ServerMessage::Response::id),
                                              field("body", &ServerMessage::Response::body));
};
template <>
struct Json<ServerMessage::Event> {
  static constexpr auto desc = variant_fields(field("epoch", &ServerMessage::Event::epoch),
                                              field("revision", &ServerMessage::Event::revision),
                                              field("event", &ServerMessage::Event::event));
};
template <>
struct Json<ServerMessage::EventGap> {
  static constexpr auto desc = variant_fields(field("missed", &ServerMessage::EventGap::missed));
};
template <>
struct Json<ServerMessage> {
  static constexpr auto desc =
      external_enum<ServerMessage>("ServerMessage", {"hello", "response", "event", "event_gap"});
};

}  // namespace tolvar_transport::json
