/*
 * Checks sort_windows against a table of found and expected (exe, title) lists, each row run as
 * its own named test, and checks the Unicode helpers the sort and the window lists rely on:
 * lower-casing with the full mapping regardless of locale, and replacing ill-formed UTF-8.
 */
#include "platform/window_sort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/unicode_text.h"

namespace recorder::platform {
namespace {

// One row of the table; `name` becomes the test's suffix through the name generator passed to the
// instantiation.
struct SortCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> found;   // (exe, title) as found
  std::vector<std::pair<std::string, std::string>> sorted;  // (exe, title) as listed
};

class WindowSortOrder : public ::testing::TestWithParam<SortCase> {};

TEST_P(WindowSortOrder, SortsByLowerCasedExeThenTitleBytesKeepingFoundOrderForTies) {
  std::vector<ListedWindow> windows;
  std::uint64_t xid = 1;
  // Window ids count up from 1 in found order; only exe and title are read back, so the check is
  // of order alone.
  for (const auto& [exe, title] : GetParam().found)
    windows.push_back({xid++, {title, "C", exe}, "c"});
  sort_windows(windows);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& w : windows) got.emplace_back(w.info.exe, w.info.title);
  EXPECT_EQ(got, GetParam().sorted);
}

// Worked cases: "Apple" precedes "apple" since 'A' is 0x41 and 'a' 0x61; "z" (0x7A) precedes "é",
// whose first byte is 0xC3; "E" and "e" share the key "e", so in EqualKeysKeepFoundOrder title "s"
// goes first and the two "t" rows keep their found order.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowSortOrder,
    ::testing::Values(
        SortCase{"ExeCaseIgnoredTitleDecides",
                 {{"Zed", "b"}, {"zed", "a"}, {"ZED", "c"}},
                 {{"zed", "a"}, {"Zed", "b"}, {"ZED", "c"}}},
        SortCase{"ExeBeforeTitle", {{"b", "a"}, {"a", "z"}}, {{"a", "z"}, {"b", "a"}}},
        SortCase{"ShorterExePrefixFirst", {{"abc", "x"}, {"ab", "y"}}, {{"ab", "y"}, {"abc", "x"}}},
        SortCase{"UpperCaseTitleBeforeLowerCase",
                 {{"e", "apple"}, {"e", "Apple"}},
                 {{"e", "Apple"}, {"e", "apple"}}},
        // Full Unicode mapping: "Ärger" lower-cases to "ärger" and sorts as one program with
        // it; ASCII-only lower-casing would have put "Ärger" (0xC3 0x84) before "ärger".
        SortCase{"NonAsciiExeCaseIgnored",
                 {{"ärger", "b"}, {"Ärger", "a"}, {"zulu", "z"}},
                 {{"zulu", "z"}, {"Ärger", "a"}, {"ärger", "b"}}},
        SortCase{"EqualKeysKeepFoundOrder",
                 {{"E", "t"}, {"e", "t"}, {"e", "s"}},
                 {{"e", "s"}, {"E", "t"}, {"e", "t"}}},
        SortCase{"TitlesCompareAsUtf8Bytes", {{"e", "é"}, {"e", "z"}}, {{"e", "z"}, {"e", "é"}}},
        SortCase{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Σ at the end of a word and İ show the mapping is context-aware and may lengthen the string.
TEST(UnicodeText, LowerCasesWithTheFullMappingIndependentOfLocale) {
  EXPECT_EQ(to_lower_full("ÄBC.EXE"), "äbc.exe");
  EXPECT_EQ(to_lower_full("ΣΊΣΥΦΟΣ"), "σίσυφος");  // final sigma
  EXPECT_EQ(to_lower_full("İ"), "i̇");              // one character becomes two
  EXPECT_EQ(to_lower_full("INSTALLER"), "installer");
}

// Each bad byte or cut-off sequence yields one U+FFFD while valid bytes around it are kept.
TEST(UnicodeText, ReplacesIllFormedUtf8WithReplacementCharacters) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\uFFFD");  // a truncated sequence is one replacement
}

}  // namespace
}  // namespace recorder::platform
