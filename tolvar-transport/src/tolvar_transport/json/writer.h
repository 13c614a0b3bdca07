// Compact JSON output of strings and paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tolvar_transport/json/error.h"

namespace tolvar_transport::json {

// Escapes only the quotation mark, the backslash and control characters below U+0020
// (\b \t \n \f \r by name, the rest as \u00XX with lowercase digits); everything else,
// the solidus, U+007F and non-ASCII text included, is written as itself.
void append_json_string(std::string& out, std::string_view text);

// A path as a JSON string; fails for a path that is not valid UTF-8.
WriteResult append_json_path(std::string& out, const std::filesystem::path& path);

bool is_valid_utf8(std::string_view text);

}  // namespace tolvar_transport::json
