// A test program for the test of test_folder.h: its one case writes a recording and some
// libobs configuration to the run's folder and then ends as TOLVAR_TEST_FOLDER_CASE says:
// "pass", "fail", or "fork" (a forked child exits normally first, as the child of a fork
// that never execs does).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_folder.h"

namespace {

TEST(TestFolderChild, WritesItsFilesAndEnds) {
  const auto& folder = support::testing::test_folder();
  std::ofstream(folder / "recording.mkv") << "frames";
  std::filesystem::create_directories(folder / "obs-config");
  std::ofstream(folder / "obs-config" / "services.json") << "{}";

  const char* how = std::getenv("TOLVAR_TEST_FOLDER_CASE");
  const std::string ending = how != nullptr ? how : "";
  if (ending == "fork") {
    const pid_t child = ::fork();
    if (child == 0) std::exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(std::filesystem::exists(folder / "recording.mkv"));
  }
  if (ending == "fail") ADD_FAILURE() << "failing as asked";
}

}  // namespace
