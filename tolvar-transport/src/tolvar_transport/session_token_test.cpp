/*
 * Table-driven check of session_token_matches: each case pairs a presented and an expected token
 * with the required answer, and a failure prints both tokens.
 */
#include "tolvar_transport/session_token.h"

#include <gtest/gtest.h>

namespace tolvar_transport {
namespace {

TEST(SessionToken, MatchesOnlyTheSameBytes) {
  struct Case {
    std::string_view presented;
    std::string_view expected;
    bool matches;
  };
  using namespace std::string_view_literals;
  // Cases with an embedded zero byte use the sv suffix; a plain literal turned into a string_view
  // would stop at the zero and compare only "a".
  const Case cases[] = {
      {"s3cret", "s3cret", true},
      {"s3creT", "s3cret", false},
      {"S3cret", "s3cret", false},
      {"s3cre", "s3cret", false},
      {"s3crets3cret", "s3cret", false},  // the expected token repeated: lengths differ
      {"s3cret ", "s3cret", false},
      {"", "s3cret", false},
      {"", "", false},  // an empty token never authenticates
      {"a\0b"sv, "a\0c"sv, false},
      {"a\0b"sv, "a\0b"sv, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_token_matches(c.presented, c.expected), c.matches)
        << '"' << c.presented << "\" vs \"" << c.expected << '"';
  }
}

}  // namespace
}  // namespace tolvar_transport
