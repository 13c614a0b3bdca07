// The full-file-system check against a real tmpfs (mounting needs root; skipped otherwise).
#include "platform/file_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tmpfs_test_mount.h"

namespace recorder::platform {
namespace {

// A 64 KiB tmpfs of the test's own, taken down again at the end.
class SmallFileSystem : public ::testing::Test {
 protected:
  // The mount point is named with the process id, so test processes running at once on one machine
  // each get their own. When the mount fails, the test is skipped rather than failed.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvar-file-space-" + std::to_string(::getpid()));
    // The tmpfs is 64 KiB, so the 1 KiB chunks that fill() writes exhaust it after a few dozen
    // writes.
    mount_.emplace(dir_, "64k");
    if (!mount_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  void TearDown() override {
    // The tmpfs is taken down before the folder is removed, so that remove meets the empty mount
    // point and not the mounted file system.
    mount_.reset();
    std::filesystem::remove(dir_);
  }

  // Writes into `name` until the file system refuses.
  void fill(const std::string& name) {
    // The loop keeps writing until write stops returning a positive count. A short last write is
    // followed by one more call that returns -1.
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(1024, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // errno here comes from the write that returned -1. ENOSPC shows the loop ended because the
    // file system was full, not for some other reason.
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  std::filesystem::path dir_;
  std::optional<testing::TmpfsMount> mount_;
};

TEST_F(SmallFileSystem, IsFullOnlyWhileNoBlockIsLeft) {
  const auto recording = dir_ / "recording.mkv";
  // The recording's file exists before the first check, so its folder is the one on the tmpfs.
  std::ofstream(recording) << "header";
  EXPECT_FALSE(file_system_full(recording));
  fill("filler");
  EXPECT_TRUE(file_system_full(recording));
  // The check leaves nothing behind, and it judges the present: space freed is room again.
  std::filesystem::remove(dir_ / "filler");
  EXPECT_FALSE(file_system_full(recording));
  // Exactly one entry, the recording, is left: the filler was removed, and the check's temporary
  // block never had a name in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

// None of these may report full. The first folder does not exist, the second is under /proc, and
// the third is the ordinary temporary folder, which the test expects to have room.
TEST(FileSystemFull, WhatCannotBeJudgedIsNotFull) {
  EXPECT_FALSE(file_system_full("/nonexistent-tolvar-folder/recording.mkv"));
  EXPECT_FALSE(file_system_full("/proc/recording.mkv"));
  EXPECT_FALSE(file_system_full(std::filesystem::temp_directory_path() / "recording.mkv"));
}

// What the folder holds, links not followed: name and kind.
std::vector<std::pair<std::string, std::filesystem::file_type>> entries(
    const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::filesystem::file_type>> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // symlink_status reports a link as a link rather than as what it points at, so a link replaced
    // by a file would show up.
    found.emplace_back(entry.path().filename().string(), entry.symlink_status().type());
  }
  // Sorting makes two listings comparable whatever order the directory yields.
  std::sort(found.begin(), found.end());
  return found;
}

// Each case starts from an emptied folder. The test compares names, kinds and an existing file's
// size before and after the check, so a file the check leaves, or anything created at or through
// out.mkv, fails the case.
TEST(CheckCanWrite, JudgesThePathWithoutTouchingItOrWhatALinkAtItPointsTo) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path& dir);  // puts what the case needs at dir/"out.mkv"
    bool writable;
  };
  const Case cases[] = {
      {"nothing there", [](const auto&) {}, true},
      {"an existing file", [](const auto& dir) { std::ofstream(dir / "out.mkv") << "old"; }, true},
      {"a dangling link",
       [](const auto& dir) { std::filesystem::create_symlink("target.mkv", dir / "out.mkv"); },
       true},
      {"a link into a folder that does not exist",
       [](const auto& dir) {
         std::filesystem::create_symlink("missing/target.mkv", dir / "out.mkv");
       },
       false},
      {"a folder", [](const auto& dir) { std::filesystem::create_directory(dir / "out.mkv"); },
       false},
  };
  for (const auto& c : cases) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tolvar-check-can-write-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.make(dir);
    const auto before = entries(dir);
    // The size is taken only for a regular file, and it is compared only while out.mkv is still
    // one.
    const auto content = std::filesystem::is_regular_file(dir / "out.mkv")
                             ? std::filesystem::file_size(dir / "out.mkv")
                             : 0;
    EXPECT_EQ(check_can_write(dir / "out.mkv").has_value(), c.writable) << c.name;
    EXPECT_EQ(entries(dir), before) << c.name;
    if (std::filesystem::is_regular_file(dir / "out.mkv")) {
      EXPECT_EQ(std::filesystem::file_size(dir / "out.mkv"), content) << c.name;
    }
    std::filesystem::remove_all(dir);
  }
  // An expected converts to false when it holds an error.
  EXPECT_FALSE(check_can_write("/nonexistent-tolvar-folder/out.mkv"));
  EXPECT_FALSE(check_can_write("/proc/out.mkv"));
}

TEST(FilePresenceTest, TellsAMissingAnEmptyAndAWrittenFileApart) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tolvar-file-presence-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "empty.mkv");
  std::ofstream(dir / "written.mkv") << "frames";
  std::filesystem::create_symlink("written.mkv", dir / "link.mkv");
  EXPECT_EQ(file_presence(dir / "missing.mkv"), FilePresence::Missing);
  EXPECT_EQ(file_presence(dir / "empty.mkv"), FilePresence::Empty);
  EXPECT_EQ(file_presence(dir / "written.mkv"), FilePresence::Present);
  // The link to written.mkv counts as Present, so the test shows that file_presence follows links.
  EXPECT_EQ(file_presence(dir / "link.mkv"), FilePresence::Present);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace recorder::platform
