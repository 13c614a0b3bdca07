/*
 * Tests ObsString's NUL removal, its display and debug forms, and how ExeRelativePath and
 * from_path build paths under a temporary base directory.
 */
#include "lumbra/utils/obs_string.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lumbra/utils/path.h"

namespace lumbra {
namespace {

TEST(ObsString, RemovesNulCharactersAndEndsWithOneNul) {
  // "a\0b" keeps two bytes, and c_str()[2] is the terminating NUL.
  ObsString s(std::string("a\0b", 3));
  EXPECT_EQ(s.view(), "ab");
  EXPECT_EQ(s.c_str()[2], '\0');
  EXPECT_EQ(ObsString("").view(), "");
  EXPECT_EQ(ObsString(std::string("\0\0", 2)).view(), "");
  EXPECT_EQ(ObsString::from_string(std::string("x\0y", 3)).display(), "xy");
}

TEST(ObsString, DisplayReplacesInvalidUtf8AndDebugQuotes) {
  // The lone 0xFF byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(ObsString("ok\xff").display(), "ok\xEF\xBF\xBD");
  // debug() escapes the embedded quote inside its quoted text.
  EXPECT_EQ(ObsString("a\"b").debug(), "ObsString { c_string: \"a\\\"b\" }");
}

class ExeRelativePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test runs from sharing a directory.
    base_ = std::filesystem::temp_directory_path() / ("lumbra-path-" + std::to_string(getpid()));
    std::filesystem::create_directories(base_ / "data" / "libobs");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  std::filesystem::path base_;
};

TEST_F(ExeRelativePathTest, JoinsThePiecesBetweenEitherSeparatorAndDropsEmptyOnes) {
  // The leading, trailing and doubled separators and the backslash all give the same path.
  for (const char* text : {"/data//libobs/", "data\\libobs", "data/libobs"}) {
    EXPECT_EQ(ExeRelativePath(base_, text).path(), base_ / "data" / "libobs") << text;
  }
  EXPECT_EQ(ExeRelativePath(base_, "").path(), base_);
  EXPECT_EQ(ExeRelativePath(base_, "///").path(), base_);
}

// Only the existing directory gets a '/'. "%module%" is not a real folder, so it gets none.
TEST_F(ExeRelativePathTest, AnExistingDirectoryGetsExactlyOneTrailingSlash) {
  EXPECT_EQ(ObsString::from_path(ExeRelativePath(base_, "data/libobs/")).view(),
            (base_ / "data" / "libobs").string() + "/");
  EXPECT_EQ(ObsString::from_path(ExeRelativePath(base_, "data/missing")).view(),
            (base_ / "data" / "missing").string());
  EXPECT_EQ(ObsString::from_path(ExeRelativePath(base_, "data/obs-plugins/%module%")).view(),
            (base_ / "data" / "obs-plugins" / "%module%").string());
}

// Uses the real executable directory, since defaults() reads /proc/self/exe.
TEST(ModuleSearchPaths, DefaultsLieBesideTheExecutable) {
  auto paths = ModuleSearchPaths::defaults();
  auto dir = executable_directory().string();
  EXPECT_TRUE(paths.libobs_data_path.view().starts_with(dir + "/data/libobs"));
  EXPECT_TRUE(paths.plugin_bin_path.view().starts_with(dir + "/obs-plugins/64bit"));
  EXPECT_EQ(paths.plugin_data_path.view(), dir + "/data/obs-plugins/%module%");
}

}  // namespace
}  // namespace lumbra
