#include "tolvar_transport/json/debug_text.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>

namespace tolvar_transport::json {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i. Invalid
// bytes come back as U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

// Characters a terminal would not show as themselves: controls, the invisible format
// characters and separators, and private-use or non-characters.
bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E)) return false;
  if ((cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF) return false;
  // Space separators other than the plain space.
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
      cp == 0x3000) {
    return false;
  }
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF0 && cp <= 0xFFFF)) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

// The characters of `text`, the unprintable ones escaped; with `quoted` also the quotation
// mark and the backslash (the text then stands between quotation marks).
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, true);
  out += '"';
}

std::string escape_unprintable(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

std::string camel_case(std::string_view wire_name) {
  std::string out;
  bool upper = true;
  for (char c : wire_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace tolvar_transport::json
