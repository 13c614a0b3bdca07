// The CPU window source's reading of its settings.
#include "recorder/window_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder/capture_sources.h"

namespace recorder {
namespace {

// Each window is encoded and then decoded and must come back unchanged. This includes fields
// holding '#', ':' and the escape texts themselves, such as "#22" and "#3A#", which must not be
// read as escapes.
TEST(WindowSourceSettings, DecodingUndoesEveryWindowTextEncoding) {
  const std::vector<DecodedWindow> windows{
      {"a:b#c", "", "x.exe"}, {"", "", ""},       {"#22", "C", "e"},
      {":", "C", "e"},        {"t", "a#:b", "e"}, {"#3A#", "::", "##"},
  };
  for (const auto& window : windows) {
    auto text = encode_window_field({window.title, window.class_name, window.exe});
    EXPECT_EQ(decode_window_field(text), window) << text;
  }
  // Text without exactly two colons gives none.
  EXPECT_EQ(decode_window_field("no fields"), std::nullopt);
  EXPECT_EQ(decode_window_field("a:b:c:d"), std::nullopt);
}

TEST(WindowSourceSettings, ReaderOptionsComeFromTheWindowAndLinuxKeys) {
  // The "cursor" key is not read; only "show_cursor" sets cursor. The escaped "#3A" turns the
  // title into "My: Game", and the xid 4194305 comes from the text before "\r".
  auto options = window_reader_options(
      R"({"window":"My#3A Game:GameClass:game.exe","priority":1,"cursor":true,)"
      R"("capture_window":"4194305\r\nMy: Game\r\ngame","show_cursor":true,"include_border":true})");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->query.title, "My: Game");
  EXPECT_EQ(options->query.class_name, "GameClass");
  EXPECT_EQ(options->query.exe, "game.exe");
  EXPECT_EQ(options->query.priority, platform::WindowPriority::Title);
  EXPECT_EQ(options->xid, 4194305u);
  EXPECT_TRUE(options->cursor);
  EXPECT_TRUE(options->include_border);

  // No window matched yet: the reader looks for one itself.
  auto unmatched = window_reader_options(
      R"({"window":"__TOLVAR_WINDOW_FIELD__:__TOLVAR_WINDOW_FIELD__:xclock","priority":2})");
  ASSERT_TRUE(unmatched.has_value());
  EXPECT_EQ(unmatched->query.exe, "xclock");
  EXPECT_EQ(unmatched->query.title, "");
  EXPECT_EQ(unmatched->query.priority, platform::WindowPriority::Exe);
  EXPECT_EQ(unmatched->xid, std::nullopt);
  EXPECT_FALSE(unmatched->cursor);

  // Empty text, a JSON array, settings with no "window", and a "priority" of the wrong type each
  // give none.
  for (const char* bad : {"", "[]", R"({"priority":2})", R"({"window":"a:b:c","priority":"x"})"}) {
    EXPECT_EQ(window_reader_options(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace recorder
