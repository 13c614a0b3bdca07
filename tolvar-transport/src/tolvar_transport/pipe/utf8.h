// Text checks of the line framing.
#pragma once

#include <string_view>

namespace tolvar_transport {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_utf8(std::string_view bytes);

// True when the UTF-8 text `line` holds nothing but Unicode white space (the White_Space
// property: ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), or nothing at all. `line` must be valid UTF-8.
bool is_blank(std::string_view line);

}  // namespace tolvar_transport
