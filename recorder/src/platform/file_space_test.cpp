// The full-file-system check against a real tmpfs (mounting needs root; skipped otherwise).
#include "platform/file_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/tmpfs_test_mount.h"

namespace recorder::platform {
namespace {

// A 64 KiB tmpfs of the test's own, taken down again at the end.
class SmallFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvar-file-space-" + std::to_string(::getpid()));
    mount_.emplace(dir_, "64k");
    if (!mount_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  void TearDown() override {
    mount_.reset();
    std::filesystem::remove(dir_);
  }

  // Writes into `name` until the file system refuses.
  void fill(const std::string& name) {
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(1024, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  std::filesystem::path dir_;
  std::optional<testing::TmpfsMount> mount_;
};

TEST_F(SmallFileSystem, IsFullOnlyWhileNoBlockIsLeft) {
  const auto recording = dir_ / "recording.mkv";
  std::ofstream(recording) << "header";
  EXPECT_FALSE(file_system_full(recording));
  fill("filler");
  EXPECT_TRUE(file_system_full(recording));
  // The check leaves nothing behind, and it judges the present: space freed is room again.
  std::filesystem::remove(dir_ / "filler");
  EXPECT_FALSE(file_system_full(recording));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(FileSystemFull, WhatCannotBeJudgedIsNotFull) {
  EXPECT_FALSE(file_system_full("/nonexistent-tolvar-folder/recording.mkv"));
  EXPECT_FALSE(file_system_full("/proc/recording.mkv"));
  EXPECT_FALSE(file_system_full(std::filesystem::temp_directory_path() / "recording.mkv"));
}

}  // namespace
}  // namespace recorder::platform
