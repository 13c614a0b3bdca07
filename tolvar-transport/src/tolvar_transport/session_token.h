// The check of the session token a client presents.
#pragma once

#include <string_view>

namespace tolvar_transport {

// True when `presented` equals `expected`. Takes the same time for every `presented` of a
// given length, wherever the first differing byte is and whatever `expected`'s length is, so
// that timing the answer tells a client nothing about the token. Callable from any thread.
bool session_token_matches(std::string_view presented, std::string_view expected);

}  // namespace tolvar_transport
