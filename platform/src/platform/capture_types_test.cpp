// GoogleTest first: Xlib defines macros (None, Bool) that clash with its names.
// clang-format off
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "platform/capture_types.h"
// clang-format on

#include <string>
#include <vector>

#include "platform/x11_test_windows.h"

namespace recorder::platform {
namespace {

// Runs every kind through the Composite path and expects the Windows type and the Linux type, or
// none for the three kinds with no Linux type here (any-fullscreen and hotkey game capture, and
// per-application audio); streaming the Windows type names the failing row, since several rows
// share "game_capture".
TEST(CaptureTypeTable, MapsEachKindToItsLinuxTypeOrNone) {
  struct Row {
    CaptureKind kind;
    std::string_view windows_type;
    std::optional<std::string_view> linux_type;
  };
  const std::vector<Row> table{
      {CaptureKind::Monitor, "monitor_capture", "xshm_input"},
      {CaptureKind::Window, "window_capture", "xcomposite_input"},
      {CaptureKind::GameWindow, "game_capture", "xcomposite_input"},
      {CaptureKind::GameAnyFullscreen, "game_capture", std::nullopt},
      {CaptureKind::GameHotkey, "game_capture", std::nullopt},
      {CaptureKind::DesktopAudio, "wasapi_output_capture", "pulse_output_capture"},
      {CaptureKind::InputAudio, "wasapi_input_capture", "pulse_input_capture"},
      {CaptureKind::ApplicationAudio, "wasapi_process_output_capture", std::nullopt},
  };
  for (const auto& row : table) {
    EXPECT_EQ(capture_type(row.kind, WindowCapturePath::Composite),
              (CaptureType{row.windows_type, row.linux_type}))
        << row.windows_type;
  }
}

// Only the two window kinds move to the CPU window source on the Cpu path; the loop checks a
// sample of the other kinds (screen, hotkey game capture, desktop audio) and expects the same
// answer on both paths.
TEST(CaptureTypeTable, WindowKindsTakeTheCpuWindowSourceOnTheCpuPathOnly) {
  EXPECT_EQ(capture_type(CaptureKind::Window, WindowCapturePath::Cpu),
            (CaptureType{"window_capture", "tolvar_window_capture"}));
  EXPECT_EQ(capture_type(CaptureKind::GameWindow, WindowCapturePath::Cpu),
            (CaptureType{"game_capture", "tolvar_window_capture"}));
  for (auto kind : {CaptureKind::Monitor, CaptureKind::GameHotkey, CaptureKind::DesktopAudio}) {
    EXPECT_EQ(capture_type(kind, WindowCapturePath::Cpu),
              capture_type(kind, WindowCapturePath::Composite));
  }
}

// Each case gives the forced value, what the fake probe reports, and the expected path, probe
// count, black flag and a fragment of the reason. "cpu" is taken without probing, while
// "xcomposite" still probes: with imports false it stays Composite and records_black() turns true.
// An unknown value such as "gpu" falls back to the probe, and an empty string acts as unset.
TEST(WindowCaptureChoice, FollowsTheProbeUnlessForcedAndFlagsAForcedBlackCapture) {
  struct Case {
    std::optional<std::string_view> forced;
    bool imports;
    WindowCapturePath path;
    bool probed;
    bool records_black;
    std::string_view reason_part;
  };
  const std::vector<Case> cases{
      {std::nullopt, true, WindowCapturePath::Composite, true, false, "probe says"},
      {std::nullopt, false, WindowCapturePath::Cpu, true, false, "probe says"},
      {"cpu", true, WindowCapturePath::Cpu, false, false, "forced"},
      {"xcomposite", true, WindowCapturePath::Composite, true, false, "forced"},
      {"xcomposite", false, WindowCapturePath::Composite, true, true, "forced"},
      {"gpu", false, WindowCapturePath::Cpu, true, false, "is neither"},
      {"", true, WindowCapturePath::Composite, true, false, "probe says"},
  };
  for (const auto& c : cases) {
    // Counts the probe's calls, so a probe skipped or run twice shows up through the `probed`
    // column.
    int probes = 0;
    auto choice = choose_window_capture(c.forced, [&] {
      ++probes;
      return PixmapImportProbe{c.imports, "probe says so"};
    });
    const std::string label(c.forced.value_or("(unset)"));
    EXPECT_EQ(choice.path, c.path) << label;
    EXPECT_EQ(probes, c.probed ? 1 : 0) << label;
    EXPECT_EQ(choice.records_black(), c.records_black) << label;
    EXPECT_THAT(choice.reason, ::testing::HasSubstr(std::string(c.reason_part))) << label;
  }
}

// Calls the real probe against the display the tests run on, so it depends on that display lacking
// pixmap import.
TEST(WindowCaptureChoice, TheProbeFindsNoPixmapImportOnTheHarnessDisplay) {
  // Xvfb with Mesa's software renderer: the case the CPU window source exists for.
  auto probe = probe_pixmap_import();
  EXPECT_FALSE(probe.imports) << probe.reason;
  EXPECT_THAT(probe.reason, ::testing::HasSubstr("EGL_KHR_image_pixmap"));
}

// Monitor index 1 becomes `screen` 1, stored as a 64-bit integer; `advanced` is written false
// every time.
TEST(CaptureTypeSettings, MonitorCaptureNamesTheScreenByMonitorIndex) {
  EXPECT_EQ(
      monitor_capture_settings(1, true),
      (SettingEntries{{"screen", std::int64_t{1}}, {"show_cursor", true}, {"advanced", false}}));
}

// `include_border` is the opposite of `client_area`: passing true writes false, and passing false
// writes true.
TEST(CaptureTypeSettings, WindowCaptureWritesTheWindowOnlyOnceMatched) {
  EXPECT_EQ(window_capture_settings(std::string("5\r\nt\r\nc"), false, true),
            (SettingEntries{{"capture_window", std::string("5\r\nt\r\nc")},
                            {"show_cursor", false},
                            {"include_border", false}}));
  // Without a matched window only the two flags remain, in the same order, and the
  // `capture_window` key is left out entirely.
  EXPECT_EQ(window_capture_settings(std::nullopt, true, false),
            (SettingEntries{{"show_cursor", true}, {"include_border", true}}));
  EXPECT_TRUE(audio_capture_settings().empty());
}

// Every test window gets the instance name "inst", so any `capture_window` value built from one
// ends in "inst" whatever its class is.
ListedWindow window(std::uint64_t xid, std::string title, std::string class_name, std::string exe) {
  return {xid, {std::move(title), std::move(class_name), std::move(exe)}, "inst"};
}

// An empty `xid` means the case expects no window to match.
struct MatchCase {
  const char* name;
  WindowQuery query;
  std::optional<std::uint64_t> xid;  // the window picked, none for no match
};

class WindowMatcher : public ::testing::TestWithParam<MatchCase> {
 protected:
  // In listing order (sorted by exe, then title).
  const std::vector<ListedWindow> windows_{
      window(1, "Inbox", "Mail", "mail"),
      window(2, "Editor - a.txt", "Editor", "edit"),
      window(3, "Editor - b.txt", "Editor", "edit"),
      window(4, "Editor - b.txt", "Other", "other"),
      window(5, "Game", "GameClass", "Game.EXE"),
  };
};

TEST_P(WindowMatcher, PicksTheWindowThePriorityAndTheOtherFieldsPointTo) {
  auto match = match_window(windows_, GetParam().query);
  if (!GetParam().xid) {
    EXPECT_FALSE(match.has_value()) << match->xid;
  } else {
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->xid, *GetParam().xid);
  }
}

// Trace for TitleUsesTheClassToChoose: the title "Editor - b.txt" passes windows 3 and 4, and only
// 4 has the class "Other", so 4 wins. In ClassFallsBack, class "Editor" passes 2 and 3, neither
// has the title "gone", and both match "edit", so the earlier one, 2, wins. ClassMustMatch shows
// that "mail" does not equal "Mail": the class is compared exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowMatcher,
    ::testing::Values(
        MatchCase{"ExeAloneTakesTheFirstOfItsWindows", {"", "", "edit", WindowPriority::Exe}, 2},
        MatchCase{"ExeIgnoresLetterCase", {"", "", "game.exe", WindowPriority::Exe}, 5},
        MatchCase{
            "ExePrefersTheEqualTitle", {"Editor - b.txt", "", "edit", WindowPriority::Exe}, 3},
        MatchCase{"ExeFallsBackToAnyWindowOfTheExe",
                  {"Editor - c.txt", "", "edit", WindowPriority::Exe},
                  2},
        MatchCase{"ExeMustMatch", {"Inbox", "Mail", "nothing", WindowPriority::Exe}, std::nullopt},
        MatchCase{"TitleMustMatch",
                  {"Editor - c.txt", "Editor", "edit", WindowPriority::Title},
                  std::nullopt},
        MatchCase{
            "TitleUsesTheClassToChoose", {"Editor - b.txt", "Other", "", WindowPriority::Title}, 4},
        MatchCase{
            "TitleUsesTheExeToChoose", {"Editor - b.txt", "", "other", WindowPriority::Title}, 4},
        MatchCase{
            "TitleWithoutHintsTakesTheFirst", {"Editor - b.txt", "", "", WindowPriority::Title}, 3},
        MatchCase{"TitleComparesExactly",
                  {"editor - b.txt", "", "", WindowPriority::Title},
                  std::nullopt},
        MatchCase{"ClassPrefersTheEqualTitle",
                  {"Editor - b.txt", "Editor", "", WindowPriority::Class},
                  3},
        MatchCase{"ClassFallsBackToAnyWindowOfTheClass",
                  {"gone", "Editor", "edit", WindowPriority::Class},
                  2},
        MatchCase{"ClassMustMatch", {"Inbox", "mail", "mail", WindowPriority::Class}, std::nullopt},
        MatchCase{
            "EmptyRequiredFieldMatchesNothing", {"", "", "", WindowPriority::Exe}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The id is written in decimal, not hex, and the class place holds the instance "xclock" rather
// than the class "XClock".
TEST(CaptureWindowValue, IsTheDecimalIdTitleAndInstanceOnCrLfLines) {
  ListedWindow w{2097162, {"xclock", "XClock", "xclock"}, "xclock"};
  EXPECT_EQ(capture_window_value(w), "2097162\r\nxclock\r\nxclock");
}

// A Platform whose window list the test sets directly; the monitor and adapter queries return
// empty values because find_capture_window does not use them here.
class ListedPlatform : public Platform {
 public:
  std::vector<ListedWindow> windows;
  std::expected<std::vector<MonitorInfo>, support::Error> enumerate_monitors() override {
    return std::vector<MonitorInfo>{};
  }
  std::expected<std::vector<DxgiAdapterInfo>, support::Error> list_dxgi_adapters() override {
    return std::vector<DxgiAdapterInfo>{};
  }
  std::expected<DxgiAdapterInfo, support::Error> preferred_adapter() override {
    return DxgiAdapterInfo{};
  }
  std::vector<ListedWindow> list_windows() override { return windows; }
};

// The first call finds nothing. After the window is appended, the next call returns its value,
// showing that each call walks the current list again.
TEST(FindCaptureWindow, GivesNothingUntilTheWindowIsListedThenItsValue) {
  ListedPlatform platform;
  WindowQuery query{"", "", "late.bin", WindowPriority::Exe};
  EXPECT_FALSE(find_capture_window(platform, query).has_value());
  platform.windows.push_back(window(77, "Late", "LateClass", "late.bin"));
  EXPECT_EQ(find_capture_window(platform, query), "77\r\nLate\r\ninst");
}

// Uses a real X display. The first lookup must miss before the window exists, and the later lookup
// is retried through eventually() because the new window may not be listed at once.
TEST(FindCaptureWindow, PicksUpARealWindowThatAppearsAfterTheFirstTry) {
  auto platform = make_linux_platform();
  WindowQuery query{"tolvar late window", "", "", WindowPriority::Title};
  ASSERT_FALSE(find_capture_window(*platform, query).has_value());

  testing::TestWindows x;
  Window w = x.create({.title = "tolvar late window", .instance = "late-instance"});
  std::optional<std::string> value;
  ASSERT_TRUE(testing::eventually(
      [&] { return (value = find_capture_window(*platform, query)).has_value(); }));
  // The expected value is built from the created window's id, title and instance name.
  EXPECT_EQ(*value, std::to_string(w) + "\r\ntolvar late window\r\nlate-instance");
}

// Looks for the clock the test display runs, once by each priority. Only the ending is compared
// because its window id changes from run to run.
TEST(FindCaptureWindow, FindsTheHarnessClockByExeTitleAndClass) {
  auto platform = make_linux_platform();
  for (const auto& query : {WindowQuery{"", "", "xclock", WindowPriority::Exe},
                            WindowQuery{"xclock", "", "", WindowPriority::Title},
                            WindowQuery{"", "XClock", "", WindowPriority::Class}}) {
    std::optional<std::string> value;
    ASSERT_TRUE(testing::eventually(
        [&] { return (value = find_capture_window(*platform, query)).has_value(); }));
    EXPECT_THAT(*value, ::testing::EndsWith("\r\nxclock\r\nxclock"));
  }
}

}  // namespace
}  // namespace recorder::platform
