/*
 * Round-trips held values through the compact JSON writer and the debug writer, and checks how
 * whole-text reading refuses bad input.
 */
#include "tolvar_transport/json/content_text.h"

#include <gtest/gtest.h>

namespace tolvar_transport::json {
namespace {

TEST(ContentText, WritesHeldValueCompactlyWithKeysInHeldOrder) {
  const std::string_view text =
      R"( { "z" : 1 , "a" : [ true , null , -2 , 0.5 , 1e16 , "é\n" ] , "z" : {} } )";
  auto held = content_from_text(text);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  std::string out;
  append_content_json(out, *held);
  // The second "z" is kept after "a" rather than merged. 1e16 has its first digit 17 places before
  // the point, past the 16-digit limit, so it is written in exponent form.
  EXPECT_EQ(out, R"({"z":1,"a":[true,null,-2,0.5,1e16,"é\n"],"z":{}})");
}

TEST(ContentText, DebugTextNamesEachKindOfValue) {
  auto held = content_from_text(R"({"a":[true,null,-2,0.5,"x"],"b":{}})");
  ASSERT_TRUE(held.has_value());
  std::string out;
  append_content_debug(out, *held);
  EXPECT_EQ(out, R"(Object {"a": Array [Bool(true), Null, Number(-2), Number(0.5), String("x")], )"
                 R"("b": Object {}})");
}

TEST(ContentText, RefusesTrailingTextAndEmptyText) {
  auto trailing = content_from_text("{} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().kind, ErrorKind::TrailingCharacters);
  // Text with only whitespace ends before any value, so it is refused as end of input rather than
  // as a syntax error.
  auto empty = content_from_text("  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ErrorKind::EndOfInput);
}

}  // namespace
}  // namespace tolvar_transport::json
