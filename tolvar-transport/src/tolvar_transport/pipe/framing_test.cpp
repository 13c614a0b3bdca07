/*
 * Checks the line framing's codec. Decoding must accept exactly one JSON document with only JSON
 * white space around it, and every refusal must be a Deserialize error whose text starts with the
 * fixed prefix. Encoding must give one line ending in a single newline with no carriage return,
 * even when a message's own text holds line breaks.
 */
#include "tolvar_transport/pipe/framing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvar_transport {
namespace {

// Wraps a command in a request with id 1, adding two levels of nesting around it.
std::string request_line(const std::string& command) {
  return R"({"request":{"id":1,"command":)" + command + "}}";
}

TEST(DecodeClientMessage, AcceptsOneDocumentAndNothingElse) {
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  };
  // The no-break space, bytes C2 A0, is Unicode white space but not JSON white space, so decoding
  // refuses it after the document.
  const Case cases[] = {
      {"plain", R"({"authenticate":{"token":"t"}})", true},
      {"surrounding_json_white_space", " \t{\"request\":{\"id\":1,\"command\":\"ping\"}} \r\t",
       true},
      {"trailing_text", R"({"authenticate":{"token":"t"}} x)", false},
      {"two_documents", R"({"authenticate":{"token":"t"}}{"authenticate":{"token":"t"}})", false},
      {"half_a_document", R"({"authenticate":)", false},
      {"no_break_space_is_not_json_white_space", "{\"authenticate\":{\"token\":\"t\"}}\xc2\xa0",
       false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_client_message(c.line);
    EXPECT_EQ(decoded.has_value(), c.accepted)
        << c.name << ": " << (decoded ? "" : decoded.error().text());
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind(), TransportErrorKind::Deserialize) << c.name;
      EXPECT_TRUE(decoded.error().text().starts_with("deserialization failed: ")) << c.name;
    }
  }
  // 128 levels of nesting: refused, whatever else is wrong with the line.
  auto deep = decode_client_message(
      request_line(R"({"validate_recorder_settings":{"patch":{"target":{"kind":"monitor","junk":)" +
                   std::string(122, '[') + std::string(122, ']') + "}}}}"));
  // Six objects are open before the brackets, so the 122 arrays take the nesting to 128, the first
  // level refused.
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("recursion limit exceeded"), std::string::npos)
      << deep.error().text();
  // The reason is named in the text even though no part of the line itself is quoted.
  auto trailing = decode_client_message(R"({"authenticate":{"token":"t"}} x)");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text().find("trailing characters"), std::string::npos)
      << trailing.error().text();
}

TEST(EncodeServerMessage, EveryMessageIsExactlyOneLine) {
  // The error text holds raw \n and \r\n that must be escaped, and the gap carries the largest
  // 64-bit unsigned value, 18446744073709551615.
  const ServerMessage messages[] = {
      ServerMessage::hello(),
      ServerMessage{ServerMessage::Response{
          7, ResponseBody{ResponseBody::Error{"line one\nline two\r\n", ErrorCode::Internal}}}},
      ServerMessage{ServerMessage::EventGap{18446744073709551615ull}},
  };
  for (const auto& message : messages) {
    auto line = encode_server_message(message);
    ASSERT_TRUE(line);
    ASSERT_FALSE(line->empty());
    EXPECT_EQ(line->back(), '\n');
    // The single newline is the terminator; the breaks inside the error text appear only as
    // escapes.
    EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1) << *line;
    EXPECT_EQ(line->find('\r'), std::string::npos) << *line;
  }
  // The hello line is compact JSON with no spaces between tokens.
  EXPECT_EQ(encode_server_message(ServerMessage::hello()).value(),
            R"({"hello":{"protocol_version":1,"server_version":"0.2.1"}})"
            "\n");
}

}  // namespace
}  // namespace tolvar_transport
