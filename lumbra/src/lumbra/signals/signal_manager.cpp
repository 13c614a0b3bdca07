/*
 * Implements the call-data readers the signal rows use. Fixed-size values are copied out with
 * calldata_get_data into a value of the exact C++ type, so the type's size has to match what
 * libobs stored. A missing field becomes SignalDataError naming the field. Text is read as a
 * borrowed string and copied only after a strict UTF-8 check.
 */
#include "lumbra/signals/signal_manager.h"

#include "lumbra/utils/obs_string.h"
#include "lumbra/utils/utf8.h"

namespace lumbra {
namespace {

ObsWrapperError missing_field(const char* field) {
  return ObsWrapperError::SignalDataError(std::string("Failed to get ") + field + " from calldata");
}

template <typename T>
std::expected<T, ObsWrapperError> read_fixed(const calldata_t* data, const char* field) {
  T value{};
  if (!calldata_get_data(data, field, &value, sizeof value)) {
    return std::unexpected(missing_field(field));
  }
  return value;
}

}  // namespace

std::expected<bool, ObsWrapperError> read_calldata_bool(const calldata_t* data, const char* field) {
  return read_fixed<bool>(data, field);
}

std::expected<std::int64_t, ObsWrapperError> read_calldata_int(const calldata_t* data,
                                                               const char* field) {
  // libobs stores integers as long long, 8 bytes.
  auto value = read_fixed<long long>(data, field);
  if (!value) return std::unexpected(std::move(value.error()));
  // long long and int64_t are both 64 bits here, so the cast keeps every value; for example, -1
  // stays -1.
  return static_cast<std::int64_t>(*value);
}

std::expected<double, ObsWrapperError> read_calldata_float(const calldata_t* data,
                                                           const char* field) {
  return read_fixed<double>(data, field);
}

std::expected<void*, ObsWrapperError> read_calldata_pointer(const calldata_t* data,
                                                            const char* field) {
  return read_fixed<void*>(data, field);
}

std::expected<std::string, ObsWrapperError> read_calldata_text(const calldata_t* data,
                                                               const char* field) {
  const char* text = nullptr;
  // A text that is present but null is treated like a missing field, so the error names the field
  // the same way.
  if (!calldata_get_string(data, field, &text) || text == nullptr) {
    return std::unexpected(missing_field(field));
  }
  auto strict = strict_utf8(text);
  // For invalid UTF-8, the field name is not kept: StringConversionError carries no text.
  if (!strict) return std::unexpected(ObsWrapperError::StringConversionError());
  return std::move(*strict);
}

}  // namespace lumbra
