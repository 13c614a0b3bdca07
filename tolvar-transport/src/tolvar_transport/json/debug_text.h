// Pieces of debug texts shared by every protocol value: quoted strings and the
// UpperCamelCase variant names made from wire names.
#pragma once

#include <string>
#include <string_view>

namespace tolvar_transport::json {

// The string between double quotes; quote and backslash escaped, \t \r \n \0 by name,
// other unprintable characters as \u{hex}; everything else as itself.
void append_debug_string(std::string& out, std::string_view text);

// `text` with its unprintable characters escaped as in append_debug_string, without the
// quotes: a title or name with a line feed stays on one line of a table.
std::string escape_unprintable(std::string_view text);

// "get_recorder_settings" -> "GetRecorderSettings", "rec2100_pq" -> "Rec2100Pq".
std::string camel_case(std::string_view wire_name);

}  // namespace tolvar_transport::json
