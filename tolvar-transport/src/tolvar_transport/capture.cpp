/*
 * Base64-encodes raw frame bytes for CapturedFrame::data.
 */
#include "tolvar_transport/capture.h"

namespace tolvar_transport {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact output length: for n = 4, (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full 3-byte group is packed into 24 bits and split into four 6-bit alphabet indices.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  // With 1 leftover byte the output gets two characters plus "=="; with 2 leftover bytes it gets
  // three characters plus "=".
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t group = bytes[i] << 16;
  if (rest == 2) group |= bytes[i + 1] << 8;
  out += kAlphabet[(group >> 18) & 0x3F];
  out += kAlphabet[(group >> 12) & 0x3F];
  out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
  out += '=';
  return out;
}

}  // namespace tolvar_transport
