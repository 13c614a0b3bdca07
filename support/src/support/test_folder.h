// For tests: one private temporary folder for each run of a test program, below TMPDIR,
// removed as the process ends, whether its cases passed or failed. ctest runs every case in a
// process of its own, so a case's folder goes with its process; what a process that crashed
// or was killed leaves is the test job's to remove (it runs the tests with a TMPDIR of its
// own). A failed run names the files it leaves before they go; TOLVAR_KEEP_TMPDIR (or
// TOLVAR_KEEP_SCRATCH, which keeps the black-box tests' folders) keeps them. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace support::testing {

// Whether the test job was asked to keep its tests' temporary files.
inline bool keep_test_files() {
  for (const char* variable : {"TOLVAR_KEEP_TMPDIR", "TOLVAR_KEEP_SCRATCH"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

namespace detail {

// The files below `folder` worth a look after a failure, one line: each with its size, the
// libobs modules' own configuration ("obs-config") left out. Empty when there are none.
inline std::string files_worth_reading(const std::filesystem::path& folder) {
  constexpr int kShown = 12;
  std::string listed;
  int count = 0;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(
      folder, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && it->path().filename() == "obs-config") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    if (++count > kShown) continue;
    const auto size = it->file_size(ec);
    listed += (listed.empty() ? "" : ", ") + it->path().lexically_relative(folder).string() + " (" +
              (ec ? std::string("?") : std::to_string(size)) + " bytes)";
  }
  if (count > kShown) listed += ", and " + std::to_string(count - kShown) + " more";
  return listed;
}

class TestFolder {
 public:
  TestFolder() : owner_(::getpid()) {
    std::string program = "tolvar-test";
    std::error_code ec;
    if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) {
      program = exe.filename().string();
    }
    std::string pattern = (std::filesystem::temp_directory_path() / (program + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder from " + pattern);
    }
    path_ = pattern;
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  ~TestFolder() { finish(); }

  // Names the files after a failure, then removes them unless asked to keep them; once.
  void finish() {
    // A forked child that exits normally leaves its parent's folder alone.
    if (finished_ || ::getpid() != owner_) return;
    finished_ = true;
    const bool keep = keep_test_files();
    // GoogleTest's own instance is made before any case runs, so it is still there.
    if (keep || ::testing::UnitTest::GetInstance()->Failed()) {
      const std::string files = files_worth_reading(path_);
      if (keep) {
        std::fprintf(stderr, "Test files kept in %s: %s\n", path_.c_str(),
                     files.empty() ? "none but libobs's configuration" : files.c_str());
      } else if (!files.empty()) {
        std::fprintf(stderr,
                     "Test files removed as the run ends (TOLVAR_KEEP_TMPDIR=1 keeps them) "
                     "from %s: %s\n",
                     path_.c_str(), files.c_str());
      }
    }
    if (keep) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_;
  bool finished_ = false;
};

inline TestFolder& the_test_folder() {
  static TestFolder folder;
  return folder;
}

}  // namespace detail

// This run's folder, made at the first call.
inline const std::filesystem::path& test_folder() {
  return detail::the_test_folder().path();
}

// Ends the run's folder now, as the process's end would: for a test that ends its process with
// std::_Exit, which runs no destructor.
inline void end_test_folder() {
  detail::the_test_folder().finish();
}

}  // namespace support::testing
