/*
 * Drives probe_platform through a FakePlatform whose answers and call log each test controls. The
 * tests check the call order and the copied results. For every failure they check the capability
 * kind, the full chain text and the step where the calls stopped. Two further tests run the real
 * Linux platform, once against the harness's display and once against a display that cannot be
 * opened.
 */
#include "platform/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace recorder::platform {
namespace {

using Kind = tolvar_transport::CapabilityErrorKind;

// A platform whose every answer the test chooses, recording the order of the calls.
class FakePlatform : public Platform {
 public:
  // The defaults all succeed: one 1280x720 monitor, one adapter "gpu" that is also the preferred
  // one, and one window. Each failure case changes only the answers it needs.
  std::expected<std::vector<MonitorInfo>, support::Error> monitors = std::vector<MonitorInfo>{
      {.index = 0, .device_id = "screen", .display_name = "screen", .width = 1280, .height = 720}};
  std::expected<std::vector<DxgiAdapterInfo>, support::Error> adapters =
      std::vector<DxgiAdapterInfo>{{0, "gpu"}};
  std::expected<DxgiAdapterInfo, support::Error> preferred = DxgiAdapterInfo{0, "gpu"};
  // The xid is 7, the info is title "t", class "C", exe "e", and the instance is "c"; the probe
  // must pass on only the info, as the first test checks.
  std::vector<ListedWindow> windows{{7, {"t", "C", "e"}, "c"}};
  // Each override appends its step's name here, so a test sees which steps ran and in what order.
  std::vector<std::string> calls;

  std::expected<std::vector<MonitorInfo>, support::Error> enumerate_monitors() override {
    calls.push_back("monitors");
    return monitors;
  }
  std::expected<std::vector<DxgiAdapterInfo>, support::Error> list_dxgi_adapters() override {
    calls.push_back("adapters");
    return adapters;
  }
  std::expected<DxgiAdapterInfo, support::Error> preferred_adapter() override {
    calls.push_back("preferred");
    return preferred;
  }
  std::vector<ListedWindow> list_windows() override {
    calls.push_back("windows");
    return windows;
  }
};

TEST(DisplayProbe, GathersMonitorsAdaptersPreferredAdapterAndWindowsInThatOrder) {
  FakePlatform fake;
  auto probe = probe_platform(fake);
  ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"monitors", "adapters", "preferred", "windows"}));
  EXPECT_EQ(probe->monitors, *fake.monitors);
  EXPECT_EQ(probe->adapters, *fake.adapters);
  EXPECT_EQ(probe->preferred_adapter, *fake.preferred);
  EXPECT_EQ(probe->windows, (std::vector<WindowInfo>{{"t", "C", "e"}}));
}

// The name becomes the instance's test-name suffix, and provoke edits the fake before the probe
// runs. The text is the whole chain's to_string, and calls is the expected log, which shows where
// the probe stopped.
struct FailureCase {
  const char* name;
  void (*provoke)(FakePlatform&);
  Kind kind;
  std::string text;
  std::vector<std::string> calls;
};

class DisplayProbeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DisplayProbeFailure, EndsAtTheFirstFailureWithItsFixedTextOverTheCause) {
  FakePlatform fake;
  GetParam().provoke(fake);
  auto probe = probe_platform(fake);
  ASSERT_FALSE(probe.has_value());
  // Searches the whole chain for the CapabilityError layer, not only the outermost one.
  const auto* layer = probe.error().find<tolvar_transport::CapabilityError>();
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->kind(), GetParam().kind);
  EXPECT_EQ(probe.error().to_string(), GetParam().text);
  EXPECT_EQ(fake.calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisplayProbeFailure,
    ::testing::Values(
        FailureCase{"Monitors",
                    [](FakePlatform& f) {
                      // The words "failed to enumerate monitors" appear twice in the expected
                      // text: once from the platform's own context and once from the capability
                      // layer above it. The adapters are also set to fail, and the call log of
                      // just "monitors" proves they were never asked.
                      f.monitors = std::unexpected(
                          support::Error::msg("boom").context("failed to enumerate monitors"));
                      f.adapters = std::unexpected(support::Error::msg("never asked"));
                    },
                    Kind::Monitors,
                    "failed to enumerate monitors: failed to enumerate monitors: boom",
                    {"monitors"}},
        FailureCase{"Adapters",
                    [](FakePlatform& f) {
                      // An OS error 13 renders as "Permission denied (os error 13)" in the chain
                      // text.
                      f.adapters = std::unexpected(
                          support::Error::os(13).context("failed to read /sys/class/drm"));
                    },
                    Kind::DisplayAdapters,
                    "failed to enumerate display adapters: failed to read /sys/class/drm: "
                    "Permission denied (os error 13)",
                    {"monitors", "adapters"}},
        FailureCase{
            "Preferred",
            [](FakePlatform& f) { f.preferred = std::unexpected(support::Error::msg("none")); },
            Kind::PreferredAdapter,
            "failed to select preferred display adapter: none",
            {"monitors", "adapters", "preferred"}},
        FailureCase{"NoMonitorsAfterTheWindowWalk",
                    [](FakePlatform& f) { f.monitors = std::vector<MonitorInfo>{}; },
                    Kind::NoMonitors,
                    "no monitors found",
                    {"monitors", "adapters", "preferred", "windows"}},
        FailureCase{"AdapterFailureWinsOverNoMonitors",
                    [](FakePlatform& f) {
                      // With no monitors and failing adapters, the adapter failure is reported and
                      // the windows are never listed. This holds because the empty-monitor check
                      // runs last.
                      f.monitors = std::vector<MonitorInfo>{};
                      f.adapters = std::unexpected(support::Error::msg("x"));
                    },
                    Kind::DisplayAdapters,
                    "failed to enumerate display adapters: x",
                    {"monitors", "adapters"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the real platform. It expects the harness's display to offer a 1280x720 monitor at the
// origin.
TEST(DisplayProbe, FindsTheHarnessScreenWithOneRecommendedAdapter) {
  auto probe = probe_platform();
  ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
  ASSERT_FALSE(probe->monitors.empty());
  bool found_screen = false;
  for (std::size_t i = 0; i < probe->monitors.size(); ++i) {
    const auto& m = probe->monitors[i];
    // Each monitor's index equals its position in the list.
    EXPECT_EQ(m.index, i);
    EXPECT_FALSE(m.device_id.empty());
    EXPECT_FALSE(m.adapter_name.empty());
    if (m.x == 0 && m.y == 0 && m.width == 1280 && m.height == 720) found_screen = true;
  }
  EXPECT_TRUE(found_screen);
  ASSERT_FALSE(probe->adapters.empty());
  int recommended = 0;
  for (const auto& a : probe->adapters) {
    // The preferred index must match exactly one adapter, and that entry must also equal the
    // preferred adapter in name.
    if (a.index == probe->preferred_adapter.index) {
      ++recommended;
      EXPECT_EQ(a, probe->preferred_adapter);
    }
  }
  EXPECT_EQ(recommended, 1);
}

TEST(DisplayProbe, WithoutAReachableDisplayFailsToEnumerateMonitors) {
  // getenv can return null, so an unset DISPLAY is saved as an empty string.
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  // The expected text below assumes that display ":9876" cannot be opened.
  setenv("DISPLAY", ":9876", 1);
  auto probe = probe_platform();
  // DISPLAY is restored before any assertion, so a failing ASSERT cannot leave it changed for
  // later tests.
  setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(probe.has_value());
  ASSERT_NE(probe.error().find<tolvar_transport::CapabilityError>(), nullptr);
  EXPECT_EQ(probe.error().find<tolvar_transport::CapabilityError>()->kind(), Kind::Monitors);
  EXPECT_EQ(probe.error().to_string(),
            "failed to enumerate monitors: failed to enumerate monitors: XOpenDisplay failed: "
            "cannot open X display \":9876\"");
}

}  // namespace
}  // namespace recorder::platform
