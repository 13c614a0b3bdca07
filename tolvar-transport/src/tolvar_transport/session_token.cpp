#include "tolvar_transport/session_token.h"

#include <cstddef>

namespace tolvar_transport {

bool session_token_matches(std::string_view presented, std::string_view expected) {
  // Every byte of `presented` is compared, against `expected` repeated, so the loop's length
  // depends on the client's text only; the length difference is folded into the result rather
  // than tested first. volatile keeps the compiler from turning the fold into an early exit.
  volatile unsigned char difference = presented.size() == expected.size() ? 0 : 1;
  const std::size_t expected_size = expected.size();
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const unsigned char against =
        expected_size == 0 ? 0 : static_cast<unsigned char>(expected[i % expected_size]);
    difference = difference | (static_cast<unsigned char>(presented[i]) ^ against);
  }
  return difference == 0 && expected_size != 0;
}

}  // namespace tolvar_transport
