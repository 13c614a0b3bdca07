/*
 * Puts a CodedError layer carrying `code` in front of an error chain; the sentence form first
 * turns the sentence into a one-layer error.
 */
#include "recorder/coded_error.h"

namespace recorder {

namespace tt = tolvar_transport;

support::Error coded(tt::ErrorCode code, support::Error error) {
  return tt::with_error_code(std::move(error), code);
}

support::Error coded(tt::ErrorCode code, std::string sentence) {
  return coded(code, support::Error::msg(std::move(sentence)));
}

}  // namespace recorder
