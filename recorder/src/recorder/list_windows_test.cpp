#include "recorder/list_windows.h"

#include <gtest/gtest.h>

#include <sstream>

namespace recorder {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TruncateColumn, CutsToNCharactersEndingInAnEllipsisCountingScalarValuesNotBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> table = {
      {"", 5, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {repeat("a", 38), 38, repeat("a", 38)},
      {repeat("a", 39), 38, repeat("a", 37) + "…"},
      // Outside the Basic Multilingual Plane: four bytes, one character.
      {repeat("😀", 38), 38, repeat("😀", 38)},
      {repeat("😀", 39), 38, repeat("😀", 37) + "…"},
      {"é日本語x", 4, "é日本…"},
      {"ab", 1, "…"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(truncate_column(row.text, row.max), row.expected) << row.text;
  }
}

// The lines of `text`, each without its line feed; fails when the text does not end in one.
std::vector<std::string> lines_of(const std::string& text) {
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::vector<std::string> kHints = {
    "Pass an exe value from the rightmost column to",
    "`tolvar-recorder record --window-exe <EXE>` (matching is by exe",
    "basename; it is stabler than the title across game patches).",
};

TEST(WindowTable, WithoutWindowsHasHeaderRuleZeroCountAndHints) {
  auto lines = lines_of(format_window_table({}));
  std::vector<std::string> expected = {
      "",
      "title" + std::string(35, ' ') + " class" + std::string(27, ' ') + " exe",
      std::string(100, '-'),
      "",
      "0 visible top-level windows",
      "",
  };
  expected.insert(expected.end(), kHints.begin(), kHints.end());
  EXPECT_EQ(lines, expected);
}

TEST(WindowTable, RowsAreCutAndFilledByCharactersAndExeIsNeverCut) {
  std::vector<platform::WindowInfo> windows = {
      {repeat("t", 38), repeat("c", 30), "xclock"},
      {repeat("t", 39), repeat("c", 31), repeat("e", 120)},
      {repeat("😀", 39), "日本", ""},
  };
  auto lines = lines_of(format_window_table(windows));
  ASSERT_EQ(lines.size(), 3u + 3u + 3u + 3u);
  EXPECT_EQ(lines[3], repeat("t", 38) + "   " + repeat("c", 30) + "   xclock");
  EXPECT_EQ(lines[4], repeat("t", 37) + "…   " + repeat("c", 29) + "…   " + repeat("e", 120));
  // An empty exe leaves the separator space at the end of the line.
  EXPECT_EQ(lines[5], repeat("😀", 37) + "…   日本" + std::string(30, ' ') + " ");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "3 visible top-level windows");
}

// A title, class or exe with a line feed, a tab or an escape sequence stays on its own row,
// escaped as the record announcement escapes the exe; the escape counts towards the cut.
TEST(WindowTable, UnprintableCharactersAreEscapedAndEachWindowStaysOneRow) {
  struct Case {
    platform::WindowInfo window;
    std::string row;
  };
  const std::vector<Case> table = {
      {{"two\nlines", "c", "x"},
       "two\\nlines" + std::string(30, ' ') + " c" + std::string(31, ' ') + " x"},
      {{"tab\there\r", "cl\x1bss", "e\nxe"},
       "tab\\there\\r" + std::string(29, ' ') + " cl\\u{1b}ss" + std::string(22, ' ') + " e\\nxe"},
      {{std::string("nul\0", 4), "c", "x"},
       "nul\\0" + std::string(35, ' ') + " c" + std::string(31, ' ') + " x"},
      {{repeat("a", 36) + "\n\n", "c", "x"},
       repeat("a", 36) + "\\…" + std::string(2, ' ') + " c" + std::string(31, ' ') + " x"},
      {{"quote \" and \\ stay", "c", "x"},
       "quote \" and \\ stay" + std::string(22, ' ') + " c" + std::string(31, ' ') + " x"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.window.title);
    auto lines = lines_of(format_window_table({row.window}));
    ASSERT_EQ(lines.size(), 3u + 1u + 2u + 1u + 3u);
    EXPECT_EQ(lines[3], row.row);
    EXPECT_EQ(lines[5], "1 visible top-level windows");
  }
}

TEST(WindowTable, OneWindowKeepsThePluralWording) {
  auto lines = lines_of(format_window_table({{"a", "b", "c"}}));
  EXPECT_EQ(lines[5], "1 visible top-level windows");
}

}  // namespace
}  // namespace recorder
