/*
 * Tests base64_encode on empty, short and multi-group inputs. Also checks a CapturedFrame's JSON
 * field order and that the debug text prints the full data string.
 */
#include "tolvar_transport/capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvar_transport {
namespace {

TEST(Base64, PadsShortFinalGroupsAndKeepsFullOnes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view text;
  };
  // The cases cover 0, 1, 2 and 3 bytes, plus 4- and 5-byte inputs whose tails are padded after a
  // full group.
  const Case cases[] = {
      {{}, ""},
      {{0x4d}, "TQ=="},
      {{0x4d, 0x61}, "TWE="},
      {{0x4d, 0x61, 0x6e}, "TWFu"},
      {{0xfb, 0xff, 0xbf, 0x00}, "+/+/AA=="},
      {{0, 0, 0, 0, 0}, "AAAAAAA="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.text);
}

TEST(CapturedFrame, WritesFieldsInOrderAndShowsDataInFullInDebug) {
  std::vector<std::uint8_t> pixels{1, 2, 3, 4};
  // A one-pixel frame has stride 4, which is the minimum of 4 * width.
  CapturedFrame frame{FrameFormat::Rgba, 1, 1, 4, 99, base64_encode(pixels)};
  std::string out;
  ASSERT_TRUE(json::append_json(out, frame));
  EXPECT_EQ(
      out,
      R"({"format":"rgba","width":1,"height":1,"stride":4,"timestamp_ns":99,"data":"AQIDBA=="})");
  EXPECT_EQ(
      json::debug_text(frame),
      R"(CapturedFrame { format: Rgba, width: 1, height: 1, stride: 4, timestamp_ns: 99, data: "AQIDBA==" })");
}

}  // namespace
}  // namespace tolvar_transport
