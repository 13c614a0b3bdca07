/*
 * Turns libobs's stop code into ObsOutputStopCode and gives it a name. It also hands out receivers
 * for an output's stop, deactivate, pause and unpause signals. OutputStopSignal::read passes the
 * call data's "code" through stop_code_from_libobs, so a missing field and an out-of-range code
 * both come back as errors.
 */
#include "lumbra/data/output/output_signals.h"

namespace lumbra {

std::expected<ObsOutputStopCode, ObsWrapperError> stop_code_from_libobs(std::int64_t code) {
  // For example, 4294967295 keeps 0xffffffff, read as -1 (BadPath); 4294967296 keeps 0 (Success).
  auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(code & 0xffffffff));
  if (low > 0 || low < -8) {
    return std::unexpected(
        ObsWrapperError::EnumConversionError("Failed to convert code to code: Invalid value"));
  }
  // Negating maps 0..-8 to 0..8, which is cast straight to the enum.
  return static_cast<ObsOutputStopCode>(-low);
}

std::string_view obs_output_stop_code_name(ObsOutputStopCode code) {
  switch (code) {
    case ObsOutputStopCode::Success: return "Success";
    case ObsOutputStopCode::BadPath: return "BadPath";
    case ObsOutputStopCode::ConnectFailed: return "ConnectFailed";
    case ObsOutputStopCode::InvalidStream: return "InvalidStream";
    case ObsOutputStopCode::Error: return "Error";
    case ObsOutputStopCode::Disconnected: return "Disconnected";
    case ObsOutputStopCode::Unsupported: return "Unsupported";
    case ObsOutputStopCode::NoSpace: return "NoSpace";
    case ObsOutputStopCode::EncodeError: return "EncodeError";
  }
  // Reached only for a value none of the listed cases match.
  return "Unknown";
}

std::expected<ObsOutputStopCode, ObsWrapperError> OutputStopSignal::read(const calldata_t* data) {
  auto code = read_calldata_int(data, "code");
  // The error from reading the field goes out unchanged; no code conversion is tried.
  if (!code) return std::unexpected(std::move(code.error()));
  return stop_code_from_libobs(*code);
}

std::expected<StopReceiver, ObsWrapperError> stop_receiver(const ObsOutputSignals& signals) {
  return signals.receiver<OutputStopSignal>();
}

std::expected<SignalReceiver, ObsWrapperError> deactivate_receiver(
    const ObsOutputSignals& signals) {
  return signals.receiver<OutputDeactivateSignal>();
}

std::expected<SignalReceiver, ObsWrapperError> pause_receiver(const ObsOutputSignals& signals) {
  return signals.receiver<OutputPauseSignal>();
}

std::expected<SignalReceiver, ObsWrapperError> unpause_receiver(const ObsOutputSignals& signals) {
  return signals.receiver<OutputUnpauseSignal>();
}

}  // namespace lumbra
