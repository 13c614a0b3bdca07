#include "lumbra/error.h"

#include <fmt/format.h>

#include <array>

namespace lumbra {
namespace {

// Looked up by the kind's numeric value, so each entry must sit at the position of the enumerator
// it names. `kObsErrorKindCount` fixes the size, so a missing entry shows up as an empty name, not
// a shorter table.
constexpr std::array<std::string_view, kObsErrorKindCount> kKindNames = {
    "Failure",
    "InvalidDll",
    "MutexFailure",
    "ThreadFailure",
    "ResetVideoFailure",
    "ResetVideoFailureGraphicsModule",
    "ResetVideoFailureOutputActive",
    "NullPointer",
    "OutputAlreadyActive",
    "OutputStartFailure",
    "OutputStopFailure",
    "OutputPauseFailure",
    "OutputNotFound",
    "SourceNotFound",
    "ProcNotFound",
    "SourceNotAvailable",
    "InvalidOperation",
    "StringConversionError",
    "DisplayCreationError",
    "OutputSaveBufferFailure",
    "InvocationError",
    "JsonParseError",
    "NoSenderError",
    "NoAvailableEncoders",
    "LockError",
    "Unexpected",
    "EncoderActive",
    "PlatformInitError",
    "IoError",
    "SignalDataError",
    "EnumConversionError",
    "RuntimeChannelError",
    "RuntimeOutsideThread",
    "FilterAlreadyApplied",
    "FrameCaptureTimeout",
};

// Decodes one UTF-8 code point at `i`; an invalid byte decodes as itself with length 1
// and `valid` false, so that escaping never loses bytes.
struct CodePoint {
  // The decoded code point, or the raw byte itself when `valid` is false.
  char32_t value;
  // The number of bytes consumed, from 1 to 4; it is 1 for any invalid byte, so the caller
  // advances past exactly one byte.
  std::size_t length;
  bool valid;
};

// The lead byte fixes the length and its payload bits, and each continuation byte adds 6 bits. For
// example, C3 A9 gives 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
CodePoint decode_utf8(std::string_view s, std::size_t i) {
  auto byte = static_cast<unsigned char>(s[i]);
  if (byte < 0x80) return {byte, 1, true};
  // A continuation byte (80 to BF) used as a lead gives length 0 and is rejected on the next line.
  std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
  // This rejects lead bytes above F4, which start sequences beyond U+10FFFF, and sequences cut off
  // by the end of the text.
  if (length == 0 || byte > 0xF4 || i + length > s.size()) return {byte, 1, false};
  // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 bytes, 0x07 for 4
  // bytes.
  char32_t value = byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) return {byte, 1, false};
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // This rejects overlong forms such as C0 80, which decodes to 0 but is below the 2-byte minimum
  // 0x80. It also rejects values above U+10FFFF and the surrogate range.
  if (value < kMin[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {byte, 1, false};
  }
  return {value, length, true};
}

// Covers the C0 and C1 controls, DEL, and a set of formatting and invisible code points that would
// hide or reorder text if printed raw.
bool unprintable(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0xAD ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string_view reset_video_status_name(ResetVideoStatus status) {
  switch (status) {
    case ResetVideoStatus::Success: return "Success";
    case ResetVideoStatus::Failure: return "Failure";
    case ResetVideoStatus::NotSupported: return "NotSupported";
    case ResetVideoStatus::InvalidParameter: return "InvalidParameter";
    case ResetVideoStatus::CurrentlyActive: return "CurrentlyActive";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an int.
  return "Failure";
}

ResetVideoStatus reset_video_status_from_code(int code) {
  // Codes 0 to -4 are cast straight to the enum, so its values must match libobs's codes. Any
  // other code, such as 1 or -5, becomes `Failure`.
  if (code <= 0 && code >= -4) return static_cast<ResetVideoStatus>(code);
  return ResetVideoStatus::Failure;
}

std::string_view obs_output_stop_code_display(ObsOutputStopCode code) {
  switch (code) {
    case ObsOutputStopCode::Success: return "Success";
    case ObsOutputStopCode::BadPath: return "Bad Path";
    case ObsOutputStopCode::ConnectFailed: return "Connect Failed";
    case ObsOutputStopCode::InvalidStream: return "Invalid Stream";
    case ObsOutputStopCode::Error: return "Error";
    case ObsOutputStopCode::Disconnected: return "Disconnected";
    case ObsOutputStopCode::Unsupported: return "Unsupported";
    case ObsOutputStopCode::NoSpace: return "No Space";
    case ObsOutputStopCode::EncodeError: return "Encode Error";
  }
  // Reached only for a code outside the listed enumerators.
  return "Error";
}

std::string_view obs_error_kind_name(ObsErrorKind kind) {
  // `at` throws `std::out_of_range` for a kind value past the table, rather than reading beyond
  // it.
  return kKindNames.at(static_cast<std::size_t>(kind));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    CodePoint cp = decode_utf8(text, i);
    // An invalid byte is written as two hex digits, so no byte of the input is lost.
    if (!cp.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp.value));
    } else {
      switch (cp.value) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
          if (unprintable(cp.value)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
          } else {
            // The original bytes are copied instead of re-encoding the code point.
            out.append(text.substr(i, cp.length));
          }
      }
    }
    // `length` is at least 1, so the loop always makes progress.
    i += cp.length;
  }
  out += '"';
  return out;
}

// An absent value gives `None`, and a present one gives `Some("…")` quoted as above.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_quoted(*text) + ")";
}

// Returns the string payload or the present optional payload, and an empty view for every other
// payload.
std::string_view ObsWrapperError::text() const {
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  if (auto* o = std::get_if<std::optional<std::string>>(&payload_); o && *o) return **o;
  return {};
}

// Kinds without a status payload report `Failure`.
ResetVideoStatus ObsWrapperError::status() const {
  if (auto* s = std::get_if<ResetVideoStatus>(&payload_)) return *s;
  return ResetVideoStatus::Failure;
}

std::string ObsWrapperError::display() const {
  auto quoted = [&] { return debug_quoted(text()); };
  // Used only by kinds whose payload is the optional string.
  auto optional = [&] { return debug_optional(std::get<std::optional<std::string>>(payload_)); };
  std::string body;
  switch (kind_) {
    case ObsErrorKind::Failure: body = "`obs-startup` function failed on libobs"; break;
    case ObsErrorKind::InvalidDll:
      body =
          "A dummy DLL was loaded instead of the real libobs DLL. Make sure you bootstrap "
          "properly with vantor";
      break;
    case ObsErrorKind::MutexFailure:
      body =
          "Could not lock the mutex that records which thread is using libobs. Please report "
          "this to the maintainers of the OBS layer.";
      break;
    case ObsErrorKind::ThreadFailure:
      body = "Some or no thread is already using libobs. This is a bug!";
      break;
    case ObsErrorKind::ResetVideoFailure:
      body = "Could not reset obs video. Status: " + std::string(reset_video_status_name(status()));
      break;
    case ObsErrorKind::ResetVideoFailureGraphicsModule:
      body =
          "Unable to reset video because the program attempted to change the graphics module. "
          "This is a bug!";
      break;
    case ObsErrorKind::ResetVideoFailureOutputActive:
      body = "Unable to reset video because some outputs were still active.";
      break;
    case ObsErrorKind::NullPointer:
      body =
          "The function returned a null pointer, often indicating an error with creating the "
          "object of the requested pointer. Details: " +
          optional();
      break;
    case ObsErrorKind::OutputAlreadyActive: body = "Output is already active."; break;
    case ObsErrorKind::OutputStartFailure:
      body = "Output failed to start. Error is " + optional();
      break;
    case ObsErrorKind::OutputStopFailure:
      body = "Output failed to stop. Error is " + optional();
      break;
    case ObsErrorKind::OutputPauseFailure:
      body = "Output failed to pause. Error is " + optional();
      break;
    case ObsErrorKind::OutputNotFound: body = "Output not found."; break;
    case ObsErrorKind::SourceNotFound: body = "Source not found."; break;
    case ObsErrorKind::ProcNotFound: body = "Proc not registered on handler."; break;
    case ObsErrorKind::SourceNotAvailable:
      body =
          "Source " + std::string(text()) + " is not available. See logs or similar to check why.";
      break;
    case ObsErrorKind::InvalidOperation: body = "Invalid operation: " + std::string(text()); break;
    case ObsErrorKind::StringConversionError:
      body =
          "Failed to convert a string between the program's own text and the C string that "
          "libobs takes.";
      break;
    case ObsErrorKind::DisplayCreationError:
      body = "Native error from the Windows API when creating a display: " + quoted();
      break;
    case ObsErrorKind::OutputSaveBufferFailure:
      body = "Couldn't save output buffer: " + quoted();
      break;
    case ObsErrorKind::InvocationError:
      body = "The obs thread couldn't be called: " + quoted();
      break;
    case ObsErrorKind::JsonParseError: body = "Failed to parse JSON data."; break;
    case ObsErrorKind::NoSenderError: body = "Couldn't get the sender of the signal."; break;
    case ObsErrorKind::NoAvailableEncoders: body = "No available encoders found."; break;
    case ObsErrorKind::LockError:
      body = "Error locking a mutex or RwLock: " + quoted() +
             ". You should probably restart the application to avoid memory leaks.";
      break;
    case ObsErrorKind::Unexpected: body = "Unexpected error: " + quoted(); break;
    case ObsErrorKind::EncoderActive:
      body = "Encoder is still active, stop the attached output before proceeding";
      break;
    case ObsErrorKind::PlatformInitError:
      body = "Error during platform-specific initialization: " + std::string(text());
      break;
    case ObsErrorKind::IoError: body = "I/O error: " + std::string(text()); break;
    case ObsErrorKind::SignalDataError: body = "Signal data error: " + std::string(text()); break;
    case ObsErrorKind::EnumConversionError:
      body = "Enum conversion error: " + std::string(text());
      break;
    case ObsErrorKind::RuntimeChannelError:
      body = "Runtime channel error: " + std::string(text());
      break;
    case ObsErrorKind::RuntimeOutsideThread:
      body =
          "A function of the OBS thread was called from outside the OBS thread. This is a bug "
          "in the OBS layer.";
      break;
    case ObsErrorKind::FilterAlreadyApplied: body = "Filter was applied already."; break;
    case ObsErrorKind::FrameCaptureTimeout:
      body = "Timed out waiting for a raw video frame.";
      break;
  }
  // Every message starts with the same prefix, which `into_invocation_error` then carries inside
  // its own text.
  return "OBS Error: " + body;
}

// Examples: a kind with no payload prints only its name, and `NullPointer` with no text prints
// `NullPointer(None)`.
std::string ObsWrapperError::debug() const {
  std::string name(obs_error_kind_name(kind_));
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return name;
        } else if constexpr (std::is_same_v<P, std::string>) {
          return name + "(" + debug_quoted(p) + ")";
        } else if constexpr (std::is_same_v<P, std::optional<std::string>>) {
          return name + "(" + debug_optional(p) + ")";
        } else {
          return name + "(" + std::string(reset_video_status_name(p)) + ")";
        }
      },
      payload_);
}

// The original kind survives only as the display text. `NullPointer` becomes an `InvocationError`
// whose text starts with "OBS Error: The function returned a null pointer".
ObsWrapperError into_invocation_error(ObsWrapperError error) {
  return ObsWrapperError::InvocationError(error.display());
}

}  // namespace lumbra
