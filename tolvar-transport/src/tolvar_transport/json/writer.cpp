/*
 * Writes JSON string literals into a caller's buffer and checks UTF-8. append_json_string escapes
 * byte by byte and never validates, so append_json_path first checks the path's native bytes with
 * is_valid_utf8 and appends nothing when they fail.
 */
#include "tolvar_transport/json/writer.h"

#include <cstdint>

namespace tolvar_transport::json {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Bytes from 0x80 up are copied unchanged, so invalid UTF-8 passes through this function
          // unchecked.
          out += ch;
        }
    }
  }
  out += '"';
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx give lengths 2, 3 and 4; a stray continuation
    // byte or 0xF8 and above gives 0 and fails.
    int len = (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b >> 6) != 2) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // For C0 80, cp is 0, below 0x80, so the two-byte form is refused as overlong; ED A0 80
    // decodes to 0xD800 and is refused as a surrogate.
    bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

WriteResult append_json_path(std::string& out, const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!is_valid_utf8(native)) {
    return std::unexpected(WriteError{"path contains invalid UTF-8 characters"});
  }
  append_json_string(out, native);
  return {};
}

}  // namespace tolvar_transport::json
