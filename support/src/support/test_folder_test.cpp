#include "support/test_folder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace support::testing {
namespace {

namespace fs = std::filesystem;

struct Ending {
  const char* name;
  const char* how;  // TOLVAR_TEST_FOLDER_CASE
  bool keep;        // TOLVAR_KEEP_TMPDIR set
  int exit_code;
  bool folder_left;  // below the child's TMPDIR afterwards
  const char* told;  // on its output, or nullptr for no word on its files
};

constexpr Ending kEndings[] = {
    {"passed", "pass", false, 0, false, nullptr},
    {"failed", "fail", false, 1, false,
     "Test files removed as the run ends (TOLVAR_KEEP_TMPDIR=1 keeps them) from "},
    {"passed after a forked child exited", "fork", false, 0, false, nullptr},
    {"failed, files kept on request", "fail", true, 1, true, "Test files kept in "},
};

// The child program's run with a TMPDIR of the test's own: each ending leaves that folder as
// the run found it, unless asked to keep the files, and a failure says which files went.
TEST(TestFolder, GoesWithTheRunUnlessKeptAndAFailedRunNamesItsFiles) {
  const fs::path tmpdir = test_folder() / "child-tmp";
  fs::create_directories(tmpdir);
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    const std::string command = std::string("env -u TOLVAR_KEEP_TMPDIR -u TOLVAR_KEEP_SCRATCH ") +
                                (ending.keep ? "TOLVAR_KEEP_TMPDIR=1 " : "") + "TMPDIR='" +
                                tmpdir.string() + "' TOLVAR_TEST_FOLDER_CASE=" + ending.how +
                                " '" TOLVAR_TEST_FOLDER_CHILD "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    const int status = ::pclose(pipe.release());
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), ending.exit_code) << output;

    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(tmpdir)) left.push_back(entry.path());
    if (!ending.folder_left) {
      EXPECT_TRUE(left.empty()) << left.front();
    } else {
      ASSERT_EQ(left.size(), 1u) << output;
      EXPECT_TRUE(left.front().filename().string().starts_with("tolvar_test_folder_child-"));
      EXPECT_TRUE(fs::exists(left.front() / "recording.mkv"));
      EXPECT_NE(output.find(left.front().string()), std::string::npos) << output;
    }
    if (ending.told == nullptr) {
      EXPECT_EQ(output.find("Test files"), std::string::npos) << output;
    } else {
      EXPECT_NE(output.find(ending.told), std::string::npos) << output;
      // The recording is named with its size; libobs's configuration is not worth a look.
      EXPECT_NE(output.find("recording.mkv (6 bytes)"), std::string::npos) << output;
      EXPECT_EQ(output.find("services.json"), std::string::npos) << output;
    }
    for (const auto& path : left) fs::remove_all(path);
  }
}

}  // namespace
}  // namespace support::testing
