/*
 * Runs the adapter listing against a temporary folder laid out like /sys/class/drm, named by
 * process id and test name so that runs apart do not share it, and removed after each test. The
 * tests check the number order and labels, that names other than renderD plus digits are skipped,
 * the software fallback, and the error text of a path that is no folder.
 */
#include "platform/drm_adapters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace recorder::platform {
namespace {

namespace fs = std::filesystem;

// A throw-away stand-in for /sys/class/drm.
class FakeDrmDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tolvar-drm-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void add_node(const std::string& name, const std::string& driver) {
    fs::create_directories(dir_ / name / "device");
    // With no driver no uevent file is written, so the node is labelled by its bare name, as
    // renderD130 below.
    if (!driver.empty())
      std::ofstream(dir_ / name / "device" / "uevent") << "MAJOR=226\nDRIVER=" << driver << "\n";
  }

  fs::path dir_;
};

TEST_F(FakeDrmDir, ListsRenderNodesInNumberOrderWithTheirDrivers) {
  add_node("renderD129", "amdgpu");
  add_node("renderD128", "i915");
  add_node("renderD130", "");
  // card0 lacks the renderD prefix and renderDx has no digits, so neither is listed.
  add_node("card0", "i915");
  add_node("renderDx", "bogus");
  auto adapters = list_drm_adapters(dir_);
  ASSERT_TRUE(adapters.has_value()) << adapters.error().to_string();
  EXPECT_EQ(*adapters,
            (std::vector<DxgiAdapterInfo>{
                {0, "i915 (renderD128)"}, {1, "amdgpu (renderD129)"}, {2, "renderD130"}}));
  auto preferred = preferred_drm_adapter(dir_);
  ASSERT_TRUE(preferred.has_value());
  EXPECT_EQ(*preferred, (DxgiAdapterInfo{0, "i915 (renderD128)"}));
}

TEST_F(FakeDrmDir, WithoutRenderNodesOffersTheSoftwareAdapter) {
  add_node("card0", "simpledrm");
  const std::vector<DxgiAdapterInfo> software{{0, kSoftwareAdapterName}};
  EXPECT_EQ(list_drm_adapters(dir_), software);
  // A missing folder gives the same fallback, not an error.
  EXPECT_EQ(list_drm_adapters(dir_ / "missing"), software);
  EXPECT_EQ(preferred_drm_adapter(dir_ / "missing"), software.front());
}

TEST_F(FakeDrmDir, AFolderThatCannotBeReadFailsWithTheOsError) {
  // A regular file in the folder's place makes the iterator fail with ENOTDIR, which is no missing
  // folder, so the listing fails with that OS error.
  std::ofstream(dir_ / "file") << "not a folder";
  auto adapters = list_drm_adapters(dir_ / "file");
  ASSERT_FALSE(adapters.has_value());
  EXPECT_EQ(adapters.error().to_string(),
            "failed to read " + (dir_ / "file").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace recorder::platform
