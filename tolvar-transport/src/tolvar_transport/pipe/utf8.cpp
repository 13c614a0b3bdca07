/*
 * Validates UTF-8 and tests lines for blankness by decoding one code point at a time. is_utf8 and
 * is_blank share the same decoder. The decoder rejects overlong forms, surrogates and values past
 * U+10FFFF by narrowing the allowed range of the byte right after the lead.
 */
#include "tolvar_transport/pipe/utf8.h"

#include <cstdint>
#include <optional>

namespace tolvar_transport {
namespace {

// Decodes the code point at `at` and advances past it; std::nullopt for an ill-formed
// sequence. Follows the table of well-formed byte sequences of the Unicode standard.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // These are the default bounds for every continuation byte; the lead-specific cases below narrow
  // them for the first continuation only.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // Leads 0xC0 and 0xC1 could only encode overlong ASCII, so two-byte sequences start at 0xC2 and
  // those two fall to the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return std::nullopt;
  }
  // A sequence cut off at the end is ill-formed: a lone 0xC3 leaves 1 byte where 2 are needed.
  if (bytes.size() - at < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) {
      return std::nullopt;
    }
    // Each continuation adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  at += length;
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (!next_code_point(bytes, at)) {
      return false;
    }
  }
  return true;
}

bool is_blank(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    const auto c = next_code_point(line, at);
    // An ill-formed sequence makes the line non-blank rather than being skipped.
    if (!c || !is_white_space(*c)) {
      return false;
    }
  }
  return true;
}

}  // namespace tolvar_transport
