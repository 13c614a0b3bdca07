// The OBS layer's one error type, `ObsWrapperError`, with its display and debug texts.
//
// Every fallible operation of the OBS layer returns std::expected<T, ObsWrapperError>. The
// recording core carries the error as the innermost cause of its error chains, so the
// display text ("OBS Error: ...") is what a client finally reads. Plain value: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumbra {

// Status of a libobs video reset (`obs_reset_video`).
enum class ResetVideoStatus : int {
  Success = 0,
  Failure = -1,
  NotSupported = -2,
  InvalidParameter = -3,
  CurrentlyActive = -4,
};

// The status's name ("NotSupported"); also its debug text.
std::string_view reset_video_status_name(ResetVideoStatus status);

// libobs's return code of `obs_reset_video`: -1..-4 map to their status, 0 to Success, and
// any other value to Failure, since libobs may grow codes we do not know.
ResetVideoStatus reset_video_status_from_code(int code);

// The outcome of an output's stop as libobs reports it.
enum class ObsOutputStopCode {
  Success,
  BadPath,
  ConnectFailed,
  InvalidStream,
  Error,
  Disconnected,
  Unsupported,
  NoSpace,
  EncodeError,
};

// "Success", "Bad Path", ... "Encode Error".
std::string_view obs_output_stop_code_display(ObsOutputStopCode code);

// The variants, in declaration order (the order is part of the contract).
enum class ObsErrorKind {
  Failure,
  InvalidDll,
  MutexFailure,
  ThreadFailure,
  ResetVideoFailure,
  ResetVideoFailureGraphicsModule,
  ResetVideoFailureOutputActive,
  NullPointer,
  OutputAlreadyActive,
  OutputStartFailure,
  OutputStopFailure,
  OutputPauseFailure,
  OutputNotFound,
  SourceNotFound,
  ProcNotFound,
  SourceNotAvailable,
  InvalidOperation,
  StringConversionError,
  DisplayCreationError,
  OutputSaveBufferFailure,
  InvocationError,
  JsonParseError,
  NoSenderError,
  NoAvailableEncoders,
  LockError,
  Unexpected,
  EncoderActive,
  PlatformInitError,
  IoError,
  SignalDataError,
  EnumConversionError,
  RuntimeChannelError,
  RuntimeOutsideThread,
  FilterAlreadyApplied,
  FrameCaptureTimeout,
};

inline constexpr int kObsErrorKindCount = 35;

// The variant's name ("NullPointer").
std::string_view obs_error_kind_name(ObsErrorKind kind);

class ObsWrapperError {
 public:
  using Payload =
      std::variant<std::monostate, std::string, std::optional<std::string>, ResetVideoStatus>;

  // One factory per variant, named as the variant.
  static ObsWrapperError Failure() { return {ObsErrorKind::Failure}; }
  static ObsWrapperError InvalidDll() { return {ObsErrorKind::InvalidDll}; }
  static ObsWrapperError MutexFailure() { return {ObsErrorKind::MutexFailure}; }
  static ObsWrapperError ThreadFailure() { return {ObsErrorKind::ThreadFailure}; }
  static ObsWrapperError ResetVideoFailure(ResetVideoStatus status) {
    return {ObsErrorKind::ResetVideoFailure, status};
  }
  static ObsWrapperError ResetVideoFailureGraphicsModule() {
    return {ObsErrorKind::ResetVideoFailureGraphicsModule};
  }
  static ObsWrapperError ResetVideoFailureOutputActive() {
    return {ObsErrorKind::ResetVideoFailureOutputActive};
  }
  static ObsWrapperError NullPointer(std::optional<std::string> detail) {
    return {ObsErrorKind::NullPointer, std::move(detail)};
  }
  static ObsWrapperError OutputAlreadyActive() { return {ObsErrorKind::OutputAlreadyActive}; }
  static ObsWrapperError OutputStartFailure(std::optional<std::string> text) {
    return {ObsErrorKind::OutputStartFailure, std::move(text)};
  }
  static ObsWrapperError OutputStopFailure(std::optional<std::string> text) {
    return {ObsErrorKind::OutputStopFailure, std::move(text)};
  }
  static ObsWrapperError OutputPauseFailure(std::optional<std::string> text) {
    return {ObsErrorKind::OutputPauseFailure, std::move(text)};
  }
  static ObsWrapperError OutputNotFound() { return {ObsErrorKind::OutputNotFound}; }
  static ObsWrapperError SourceNotFound() { return {ObsErrorKind::SourceNotFound}; }
  static ObsWrapperError ProcNotFound() { return {ObsErrorKind::ProcNotFound}; }
  static ObsWrapperError SourceNotAvailable(std::string text) {
    return {ObsErrorKind::SourceNotAvailable, std::move(text)};
  }
  static ObsWrapperError InvalidOperation(std::string text) {
    return {ObsErrorKind::InvalidOperation, std::move(text)};
  }
  static ObsWrapperError StringConversionError() { return {ObsErrorKind::StringConversionError}; }
  static ObsWrapperError DisplayCreationError(std::string text) {
    return {ObsErrorKind::DisplayCreationError, std::move(text)};
  }
  static ObsWrapperError OutputSaveBufferFailure(std::string text) {
    return {ObsErrorKind::OutputSaveBufferFailure, std::move(text)};
  }
  static ObsWrapperError InvocationError(std::string text) {
    return {ObsErrorKind::InvocationError, std::move(text)};
  }
  static ObsWrapperError JsonParseError() { return {ObsErrorKind::JsonParseError}; }
  static ObsWrapperError NoSenderError() { return {ObsErrorKind::NoSenderError}; }
  static ObsWrapperError NoAvailableEncoders() { return {ObsErrorKind::NoAvailableEncoders}; }
  static ObsWrapperError LockError(std::string text) {
    return {ObsErrorKind::LockError, std::move(text)};
  }
  static ObsWrapperError Unexpected(std::string text) {
    return {ObsErrorKind::Unexpected, std::move(text)};
  }
  static ObsWrapperError EncoderActive() { return {ObsErrorKind::EncoderActive}; }
  static ObsWrapperError PlatformInitError(std::string text) {
    return {ObsErrorKind::PlatformInitError, std::move(text)};
  }
  static ObsWrapperError IoError(std::string text) {
    return {ObsErrorKind::IoError, std::move(text)};
  }
  static ObsWrapperError SignalDataError(std::string text) {
    return {ObsErrorKind::SignalDataError, std::move(text)};
  }
  static ObsWrapperError EnumConversionError(std::string text) {
    return {ObsErrorKind::EnumConversionError, std::move(text)};
  }
  static ObsWrapperError RuntimeChannelError(std::string text) {
    return {ObsErrorKind::RuntimeChannelError, std::move(text)};
  }
  static ObsWrapperError RuntimeOutsideThread() { return {ObsErrorKind::RuntimeOutsideThread}; }
  static ObsWrapperError FilterAlreadyApplied() { return {ObsErrorKind::FilterAlreadyApplied}; }
  static ObsWrapperError FrameCaptureTimeout() { return {ObsErrorKind::FrameCaptureTimeout}; }

  ObsErrorKind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  // The text of a text variant, the detail of an optional-text variant when present;
  // empty otherwise.
  std::string_view text() const;
  // The status of ResetVideoFailure; Failure for every other variant.
  ResetVideoStatus status() const;

  // "OBS Error: " followed by the variant's text.
  std::string display() const;
  // The variant's name, with the payload's debug form in parentheses when it has one:
  // ResetVideoFailure(NotSupported), NullPointer(None), LockError("...").
  std::string debug() const;

  friend bool operator==(const ObsWrapperError&, const ObsWrapperError&) = default;

 private:
  ObsWrapperError(ObsErrorKind kind, Payload payload = {})
      : kind_(kind), payload_(std::move(payload)) {}

  ObsErrorKind kind_;
  Payload payload_;
};

// InvocationError carrying the whole display text of `error` ("OBS Error: " included). The
// layer's operations use it to hand on a failed run on the OBS thread.
ObsWrapperError into_invocation_error(ObsWrapperError error);

// A text in its quoted debug form: double quotes around it, with \" \\ \t \r \n \0 escaped
// and other control or unprintable characters written as \u{hex}.
std::string debug_quoted(std::string_view text);

// An optional text as None or Some("...").
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace lumbra
