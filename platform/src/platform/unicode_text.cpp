#include "platform/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace recorder::platform {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  // The root locale: the mapping must not follow the user's language (a Turkish locale
  // would lower-case "I" to a dotless i and sort "INSTALLER.EXE" apart from "installer").
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace recorder::platform
