// Unicode helpers for texts the platform hands out (window titles, classes, exe names).
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace recorder::platform {

// `bytes` read as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The full Unicode lower-case mapping of `text` (not ASCII only, and independent of the
// process's locale): "ÄBC" gives "äbc", "İ" gives "i̇".
std::string to_lower_full(std::string_view text);

}  // namespace recorder::platform
