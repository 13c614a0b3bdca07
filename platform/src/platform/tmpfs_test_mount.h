// Test helper: a small tmpfs mounted on a folder, so that a test can fill a file system for
// real; taken down again with the helper. Mounting needs root: where it cannot be done,
// `mounted()` is false and the test skips. Tests only.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <utility>

namespace recorder::platform::testing {

class TmpfsMount {
 public:
  // `size` as mount(8) takes it, e.g. "64k". The folder is created when absent.
  TmpfsMount(std::filesystem::path dir, const std::string& size) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace recorder::platform::testing
