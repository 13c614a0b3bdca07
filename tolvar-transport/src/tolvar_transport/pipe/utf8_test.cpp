/*
 * Checks is_utf8 against a table of byte strings, with one well-formed case per range and one
 * ill-formed case per rejection rule. Checks is_blank with ASCII blanks, multi-byte white space
 * and a space-like character outside White_Space.
 */
#include "tolvar_transport/pipe/utf8.h"

#include <gtest/gtest.h>

namespace tolvar_transport {
namespace {

TEST(Utf8, AcceptsWellFormedTextAndRejectsEveryIllFormedKind) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa5", true},  // é € 🎥
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\x80", false},                                 // lone continuation
      {"\xc3", false},                                 // truncated
      {"\xc0\xaf", false},                             // overlong '/'
      {"\xe0\x80\xaf", false},                         // overlong
      {"\xed\xa0\x80", false},                         // surrogate U+D800
      {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
      {"\xff", false},
  };
  for (const auto& c : cases) {
    // The bytes are printed so a failing row can be told apart from the rest of the table.
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8, BlankMeansOnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\x0b\x0c"));
  // Each character here is a multi-byte sequence, so the decoder's non-ASCII path is exercised,
  // not only the ASCII blanks.
  EXPECT_TRUE(is_blank("\xc2\xa0\xe3\x80\x80\xe2\x80\xa8"));  // NBSP, ideographic space, U+2028
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // zero-width space is not White_Space
}

}  // namespace
}  // namespace tolvar_transport
