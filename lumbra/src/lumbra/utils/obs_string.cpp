/*
 * Implements ObsString and lossy UTF-8 decoding. valid_sequence_length checks one sequence against
 * the UTF-8 byte ranges, and lossy_utf8 walks the text with it, replacing each bad byte. The
 * ObsString constructor drops NULs, and from_path turns a path into libobs's slash form.
 */
#include "lumbra/utils/obs_string.h"

#include <algorithm>

#include "lumbra/error.h"
#include "lumbra/utils/path.h"

namespace lumbra {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  // ASCII bytes below 0x80 stand alone.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0x80 to 0xC1 and above 0xF4 fall to the else branch and are invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // Per UTF-8, the narrowed second-byte range rejects overlong forms after 0xE0 and 0xF0,
    // surrogates after 0xED, and code points above U+10FFFF after 0xF4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) {
      // Only one byte is consumed, so each bad byte gets its own U+FFFD. For example, "\xE0\x80"
      // gives two replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string lossy_utf8(const char* bytes) {
  return bytes ? lossy_utf8(std::string_view(bytes)) : std::string();
}

// Every NUL byte is skipped, so "\0\0" becomes an empty text.
ObsString::ObsString(std::string_view text) {
  c_string_.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(c_string_),
               [](char c) { return c != '\0'; });
}

ObsString ObsString::from_string(std::string text) {
  return ObsString(std::string_view(text));
}

// The trailing '/' depends on whether the directory exists when this runs.
ObsString ObsString::from_path(ExeRelativePath path) {
  std::string text = lossy_utf8(path.path().string());
  std::replace(text.begin(), text.end(), '\\', '/');
  std::error_code ec;
  if (std::filesystem::is_directory(path.path(), ec) && !ec) text += '/';
  return ObsString(text);
}

std::string ObsString::display() const {
  return lossy_utf8(view());
}

std::string ObsString::debug() const {
  return "ObsString { c_string: " + debug_quoted(view()) + " }";
}

}  // namespace lumbra
