// The muxer's path against a real shell, run the way libobs 29 runs its muxer: `sh -c` with
// the path inside double quotes, after libobs's own open and removal of the same path.
#include "platform/muxer_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace recorder::platform {
namespace {

namespace fs = std::filesystem;

class MuxerPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tolvar-muxer-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What libobs does with the path it is given: opens it (creating, truncating) and removes
  // it, then has a shell started in `dir_` write the muxer's output to it.
  void mux_through_a_shell(const std::string& output_path, const std::string& data) {
    const int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::unlink(output_path.c_str()), 0);
    const std::string command =
        "cd " + dir_.string() + " && printf " + data + " > \"" + output_path + "\"";
    FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    ASSERT_EQ(::pclose(shell), 0) << command;
  }

  std::set<std::string> entries(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
  }

  fs::path dir_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(MuxerPathTest, TheShellWritesTheFileUnderExactlyItsNameAndRunsNothingInIt) {
  for (const std::string name :
       {"clip.mkv", "quote\"d.mkv", "$HOME.mkv", "${PATH}x.mkv", "$(touch marker).mkv",
        "`touch marker`.mkv", "back\\slash\\$x.mkv", "new\nline.mkv", "-dash;&|*?.mkv",
        "caf\xc3\xa9 \xe9.mkv", "odd.m$v", "recording\\$.mkv"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir_ / name;
    {
      auto path = MuxerPath::create(file);
      ASSERT_TRUE(path) << path.error().to_string();
      EXPECT_TRUE(plain_to_the_shell(path->folder()));
      EXPECT_EQ(fs::read_symlink(path->link()), file);
      EXPECT_EQ(fs::status(path->folder()).permissions(), fs::perms::owner_all);
      mux_through_a_shell(path->output_path(), "recorded");
      EXPECT_EQ(entries(path->folder()), std::set<std::string>{path->link().filename()});
      EXPECT_EQ(entries(dir_), std::set<std::string>{name});
      EXPECT_EQ(read_all(file), "recorded");
    }
    // Dropped: the folder and its link are gone, the file stays.
    EXPECT_EQ(entries(dir_), std::set<std::string>{name});
    fs::remove(file);
  }
}

TEST_F(MuxerPathTest, KeepsAnExtensionTheMuxerCanReadAndLeavesTheFolderClean) {
  struct Case {
    const char* name;
    const char* link_name;
  };
  for (const auto& c : {Case{"a.mkv", "recording$.mkv"}, Case{"a.MP4", "recording$.MP4"},
                        Case{"a.m$v", "recording$"}, Case{"no-extension", "recording$"},
                        Case{"a.\xe9", "recording$"}}) {
    auto path = MuxerPath::create(dir_ / c.name);
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(path->link().filename(), c.link_name) << c.name;
    const std::string folder = path->folder();
    { auto gone = std::move(*path); }
    EXPECT_FALSE(fs::exists(folder)) << c.name;
  }
}

TEST_F(MuxerPathTest, ARelativePathPointsAtTheFileInTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto path = MuxerPath::create("sub/clip.mkv");
  fs::current_path(before);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(fs::read_symlink(path->link()), dir_ / "sub/clip.mkv");
}

TEST_F(MuxerPathTest, AFolderVariableTheShellWouldReadIsPassedOver) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  const fs::path odd = dir_ / "run$(x)";
  fs::create_directory(odd);
  ::setenv("XDG_RUNTIME_DIR", odd.c_str(), 1);
  auto path = MuxerPath::create(dir_ / "clip.mkv");
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_TRUE(plain_to_the_shell(path->output_path().substr(0, path->output_path().rfind('/'))));
  EXPECT_TRUE(entries(odd).empty());
}

}  // namespace
}  // namespace recorder::platform
