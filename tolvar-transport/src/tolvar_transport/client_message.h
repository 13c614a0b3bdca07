// What a client sends: one `ClientMessage` per line, read by `parse_client_message`.
// Client messages are only read, never written; they have no debug text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tolvar_transport/capture.h"
#include "tolvar_transport/identity.h"
#include "tolvar_transport/json/codec.h"
#include "tolvar_transport/settings.h"

namespace tolvar_transport {

// The fifteen commands, in declaration order (the order failure texts list them in).
struct Command {
  struct GetRecorderCapabilities {
    // Probe the machine afresh first; has no default on the wire. No member initializer: the
    // first alternative must be default-constructible while Command is still incomplete.
    bool refresh;
  };
  struct GetRecorderSettings {};
  struct ValidateRecorderSettings {
    RecorderSettingsPatch patch;
  };
  struct PatchRecorderSettings {
    std::uint64_t expected_revision = 0;
    RecorderSettingsPatch patch;
  };
  struct SetRecorderSettings {
    std::uint64_t expected_revision = 0;
    RecorderSettings settings;
  };
  struct PrepareScene {
    RecorderSettings settings;
  };
  struct StartRecording {
    RecordingIdentity recording;
  };
  struct GetSceneStatus {};
  struct StopRecording {
    RecordingIdentity recording;
  };
  struct ForceStopRecording {
    RecordingIdentity recording;
  };
  struct GetRecorderSnapshot {};
  struct CaptureFrame {
    CaptureFrameRequest request;
  };
  struct GetVersion {};
  struct Ping {};
  struct Shutdown {};

  std::variant<GetRecorderCapabilities, GetRecorderSettings, ValidateRecorderSettings,
               PatchRecorderSettings, SetRecorderSettings, PrepareScene, StartRecording,
               GetSceneStatus, StopRecording, ForceStopRecording, GetRecorderSnapshot, CaptureFrame,
               GetVersion, Ping, Shutdown>
      value;
};

struct ClientMessage {
  // The session token; the first message of a connection.
  struct Authenticate {
    std::string token;
  };
  // One command; `id` comes back in the response.
  struct Request {
    std::uint64_t id = 0;
    Command command;
  };
  std::variant<Authenticate, Request> value;
};

// Reads one line (without its line end) as a ClientMessage. Leading and trailing JSON
// whitespace is allowed; an empty or all-white line is refused as end of input. Pure: no
// state, no I/O, any thread. A refused line is refused as a whole.
json::ReadResult<ClientMessage> parse_client_message(std::string_view line);

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<Command::GetRecorderCapabilities> {
  static constexpr auto desc =
      variant_fields(field("refresh", &Command::GetRecorderCapabilities::refresh));
};
template <>
struct Json<Command::ValidateRecorderSettings> {
  static constexpr auto desc =
      variant_fields(field("patch", &Command::ValidateRecorderSettings::patch));
};
template <>
struct Json<Command::PatchRecorderSettings> {
  using C = Command::PatchRecorderSettings;
  static constexpr auto desc =
      variant_fields(field("expected_revision", &C::expected_revision), field("patch", &C::patch));
};
template <>
struct Json<Command::SetRecorderSettings> {
  using C = Command::SetRecorderSettings;
  static constexpr auto desc = variant_fields(field("expected_revision", &C::expected_revision),
                                              field("settings", &C::settings));
};
template <>
struct Json<Command::PrepareScene> {
  static constexpr auto desc = variant_fields(field("settings", &Command::PrepareScene::settings));
};
template <>
struct Json<Command::StartRecording> {
  static constexpr auto desc =
      variant_fields(field("recording", &Command::StartRecording::recording));
};
template <>
struct Json<Command::StopRecording> {
  static constexpr auto desc =
      variant_fields(field("recording", &Command::StopRecording::recording));
};
template <>
struct Json<Command::ForceStopRecording> {
  static constexpr auto desc =
      variant_fields(field("recording", &Command::ForceStopRecording::recording));
};
template <>
struct Json<Command::CaptureFrame> {
  static constexpr auto desc = variant_fields(field("request", &Command::CaptureFrame::request));
};
template <>
struct Json<Command> {
  static constexpr auto desc = external_enum<Command>(
      "Command",
      {"get_recorder_capabilities", "get_recorder_settings", "validate_recorder_settings",
       "patch_recorder_settings", "set_recorder_settings", "prepare_scene", "start_recording",
       "get_scene_status", "stop_recording", "force_stop_recording", "get_recorder_snapshot",
       "capture_frame", "get_version", "ping", "shutdown"});
};
template <>
struct Json<ClientMessage::Authenticate> {
  static constexpr auto desc = variant_fields(field("token", &ClientMessage::Authenticate::token));
};
template <>
struct Json<ClientMessage::Request> {
  static constexpr auto desc = variant_fields(field("id", &ClientMessage::Request::id),
                                              field("command", &ClientMessage::Request::command));
};
template <>
struct Json<ClientMessage> {
  static constexpr auto desc =
      external_enum<ClientMessage>("ClientMessage", {"authenticate", "request"});
};

}  // namespace tolvar_transport::json
