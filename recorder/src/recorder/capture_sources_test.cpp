// Capture source builders with libobs started for real (display harness: Xvfb, openbox,
// PulseAudio and xclock).
#include "recorder/capture_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lumbra/obs_test_support.h"
#include "tolvar_transport/error_code.h"
// Xlib's macros clash with other headers: last.
#include "platform/x11_test_windows.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The type window captures take on this display (the harness's takes the CPU window source).
std::string window_capture_type(platform::CaptureKind kind) {
  // Gives an empty string when the kind has no local type, so a comparison against it fails
  // instead of throwing on the empty optional.
  return std::string(platform::capture_type(kind).linux_type.value_or(""));
}

// One encoding case: the test's name, the three fields and the joined text expected from
// encode_window_field.
struct WindowFieldCase {
  const char* name;
  std::string title, class_name, exe, expected;
};

class EncodeWindowFieldTest : public ::testing::TestWithParam<WindowFieldCase> {};

TEST_P(EncodeWindowFieldTest, EscapesEachFieldOnceAndJoinsWithColons) {
  const auto& c = GetParam();
  EXPECT_EQ(encode_window_field({c.title, c.class_name, c.exe}), c.expected);
}

// "#22" becomes "#2222": a field that already looks like an escape is escaped once more, not left
// as is. "a#:b" becomes "a#22#3Ab" because '#' is replaced before ':' brings in its own '#'.
INSTANTIATE_TEST_SUITE_P(
    Fields, EncodeWindowFieldTest,
    ::testing::Values(
        WindowFieldCase{"ColonAndHashInTitleAndEmptyClass", "a:b#c", "", "x.exe",
                        "a#3Ab#22c:__TOLVAR_WINDOW_FIELD__:x.exe"},
        WindowFieldCase{"EveryFieldEmpty", "", "", "",
                        "__TOLVAR_WINDOW_FIELD__:__TOLVAR_WINDOW_FIELD__:__TOLVAR_WINDOW_FIELD__"},
        WindowFieldCase{"TitleLikeAnEscape", "#22", "C", "e", "#2222:C:e"},
        WindowFieldCase{"TitleOnlyAColon", ":", "C", "e", "#3A:C:e"},
        WindowFieldCase{"HashAndColonInClass", "t", "a#:b", "e", "t:a#22#3Ab:e"}),
    [](const auto& info) { return std::string(info.param.name); });

class CaptureSourcesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh context and an empty scene named "main", so item counts start at zero.
  // Log lines go to lines_, which the config shares.
  void SetUp() override {
    auto context = lumbra::ObsContext::create(lumbra::testing::test_config(lines_));
    ASSERT_TRUE(context.has_value()) << context.error().display();
    context_.emplace(std::move(*context));
    auto scene = context_->create_scene("main", 0);
    ASSERT_TRUE(scene.has_value()) << scene.error().display();
    scene_.emplace(std::move(*scene));
  }

  // A failed read records a test failure and parses "{}" instead, so later lookups fail on missing
  // keys rather than the parse throwing.
  static nlohmann::json settings_of(const lumbra::ObsSourceRef& source) {
    auto text = source.settings_json();
    EXPECT_TRUE(text.has_value());
    return nlohmann::json::parse(text.value_or("{}"));
  }

  // Matches the harness's xclock by exe only; the empty title and class encode to the replacement
  // field.
  static tt::WindowSourceSettings xclock_window(tt::WindowPriority priority) {
    tt::WindowSourceSettings settings;
    settings.source_name = "window";
    settings.window = tt::WindowTarget{"", "", "xclock"};
    settings.priority = priority;
    settings.capture_cursor = true;
    settings.client_area = true;
    return settings;
  }

  std::shared_ptr<lumbra::testing::SinkLines> lines_ =
      std::make_shared<lumbra::testing::SinkLines>();
  std::unique_ptr<platform::Platform> platform_ = platform::make_linux_platform();
  std::optional<lumbra::ObsContext> context_;
  // Members are destroyed in reverse order: the scene handle is released before the context, and
  // the platform connection after both.
  std::optional<lumbra::ObsSceneHandle> scene_;
};

TEST_F(CaptureSourcesTest, MonitorSourceWritesTheSpecifiedKeysAndTheScreenCaptureKeys) {
  tt::MonitorSourceSettings settings;
  settings.source_name = "screen";
  settings.method = tt::MonitorCaptureMethod::Wgc;
  settings.capture_cursor = true;
  settings.force_sdr = true;
  // Monitor index 0 with device id "screen-0". The keys screen, show_cursor and advanced checked
  // below come from the platform's settings, not from the specified ones.
  auto source = create_monitor_source(*context_, *scene_, settings, {0, "screen-0"});
  ASSERT_TRUE(source.has_value()) << source.error().to_string();

  EXPECT_EQ(source->obs_type_id().value_or(""), "xshm_input");
  auto json = settings_of(*source);
  EXPECT_EQ(json["monitor"], 0);
  EXPECT_EQ(json["monitor_id"], "screen-0");
  EXPECT_EQ(json["method"], 2);
  EXPECT_EQ(json["capture_cursor"], true);
  EXPECT_EQ(json["compatibility"], false);
  EXPECT_EQ(json["force_sdr"], true);
  EXPECT_EQ(json["screen"], 0);
  EXPECT_EQ(json["show_cursor"], true);
  EXPECT_EQ(json["advanced"], false);

  // A single item, fitted: bounds type scale-inner, with the canvas size as its bounds.
  auto items = scene_->items();
  ASSERT_EQ(items.size(), 1u);
  auto info = items[0].get_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->bounds_type, OBS_BOUNDS_SCALE_INNER);
  EXPECT_FLOAT_EQ(info->bounds.x, 1280.0f);
  EXPECT_FLOAT_EQ(info->bounds.y, 720.0f);
}

TEST_F(CaptureSourcesTest, WindowSourceNamesTheWindowMatchedByExeForTheCompositeCapture) {
  auto source =
      create_window_source(*context_, *scene_, xclock_window(tt::WindowPriority::Exe), *platform_);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();

  EXPECT_EQ(source->obs_type_id().value_or(""), window_capture_type(platform::CaptureKind::Window));
  auto json = settings_of(*source);
  EXPECT_EQ(json["window"], "__TOLVAR_WINDOW_FIELD__:__TOLVAR_WINDOW_FIELD__:xclock");
  EXPECT_EQ(json["priority"], 2);
  EXPECT_EQ(json["cursor"], true);
  EXPECT_EQ(json["client_area"], true);
  // The window source writes the cursor flag under "cursor", so "capture_cursor" must be absent.
  // The matched window's id carries the program name after a CRLF.
  EXPECT_FALSE(json.contains("capture_cursor"));
  EXPECT_EQ(json["include_border"], false);
  ASSERT_TRUE(json.contains("capture_window"));
  EXPECT_THAT(json["capture_window"].get<std::string>(), HasSubstr("\r\nxclock"));
}

// An exe that no window has still creates the source, just without capture_window. No retry
// pointer is passed here, so no retry is made.
TEST_F(CaptureSourcesTest, WindowSourceWithoutAMatchLeavesTheCaptureWindowUnset) {
  auto settings = xclock_window(tt::WindowPriority::Exe);
  settings.window->exe = "no-such-program";
  auto source = create_window_source(*context_, *scene_, settings, *platform_);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  EXPECT_FALSE(settings_of(*source).contains("capture_window"));
}

TEST_F(CaptureSourcesTest, WindowTargetWithoutAWindowCreatesNothing) {
  auto settings = xclock_window(tt::WindowPriority::Exe);
  settings.window.reset();
  auto source = create_window_source(*context_, *scene_, settings, *platform_);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().to_string(),
            "WindowSourceSettings requires a WindowTarget in settings.window");
  // The missing window is reported before any source exists, so the scene stays empty.
  EXPECT_TRUE(scene_->items().empty());
}

TEST_F(CaptureSourcesTest, GameCaptureInWindowModeCapturesTheMatchedWindow) {
  tt::GameSourceSettings settings;
  settings.source_name = "game";
  settings.mode = tt::GameCaptureMode::Window;
  settings.window = tt::GameWindowTarget{"", "", "xclock"};
  settings.priority = tt::WindowPriority::Exe;
  settings.hook_rate = tt::HookRate::Fastest;
  settings.rgb10a2_space = tt::Rgb10a2Space::Rec2100Pq;
  auto source = create_game_source(*context_, *scene_, settings, *platform_);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();

  EXPECT_EQ(source->obs_type_id().value_or(""),
            window_capture_type(platform::CaptureKind::GameWindow));
  auto json = settings_of(*source);
  EXPECT_EQ(json["capture_mode"], "window");
  // HookRate::Fastest is expected to write 3 and Rec2100Pq the string "2100pq".
  EXPECT_EQ(json["hook_rate"], 3);
  EXPECT_EQ(json["rgb10a2_space"], "2100pq");
  EXPECT_TRUE(json.contains("capture_window"));
}

TEST_F(CaptureSourcesTest, GameCaptureModesWithoutACaptureTypeAreUnsupported) {
  for (auto mode : {tt::GameCaptureMode::AnyFullscreen, tt::GameCaptureMode::Hotkey}) {
    tt::GameSourceSettings settings;
    settings.source_name = "game";
    settings.mode = mode;
    // No window is set: these modes fail at the type lookup before the window is used, and neither
    // call adds an item to the scene.
    auto source = create_game_source(*context_, *scene_, settings, *platform_);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(tt::error_code_of(source.error()), tt::ErrorCode::Unsupported);
  }
  EXPECT_TRUE(scene_->items().empty());
}

TEST_F(CaptureSourcesTest, GameWindowModeWithoutAWindowCreatesNothing) {
  tt::GameSourceSettings settings;
  settings.mode = tt::GameCaptureMode::Window;
  auto source = create_game_source(*context_, *scene_, settings, *platform_);
  ASSERT_FALSE(source.has_value());
  // Only the message is checked, since the window requirement is tested before the type lookup.
  EXPECT_EQ(source.error().to_string(),
            "GameCaptureMode::Window requires a GameWindowTarget in settings.window");
}

TEST_F(CaptureSourcesTest, DesktopAudioIsAPulseOutputCaptureOfTheGivenDevice) {
  auto source = create_audio_device_source(*context_, *scene_, platform::CaptureKind::DesktopAudio,
                                           "desktop", "default", true);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  // The type is expected to be PulseAudio's output capture, and the name passed in becomes the
  // source's name.
  EXPECT_EQ(source->obs_type_id().value_or(""), "pulse_output_capture");
  auto json = settings_of(*source);
  EXPECT_EQ(json["device_id"], "default");
  EXPECT_EQ(json["use_device_timing"], true);
  EXPECT_EQ(source->name().view(), "desktop");
}

TEST_F(CaptureSourcesTest, ApplicationAudioIsUnsupportedAndCreatesNothing) {
  // Application audio fails with unsupported before anything is created, so the scene keeps no
  // item.
  auto source = create_application_audio_source(*context_, *scene_, "app", {"t", "c", "e"},
                                                tt::WindowPriority::Title);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(tt::error_code_of(source.error()), tt::ErrorCode::Unsupported);
  EXPECT_TRUE(scene_->items().empty());
}

TEST_F(CaptureSourcesTest, AWindowThatAppearsLaterIsNamedToTheCaptureWhileTheRetryLives) {
  tt::WindowSourceSettings settings;
  settings.source_name = "later";
  settings.window = tt::WindowTarget{"tolvar window shown later", "", ""};
  settings.priority = tt::WindowPriority::Title;
  std::shared_ptr<CaptureWindowRetry> retry;
  // No window has this title when the source is made, so a retry is handed back and capture_window
  // starts out absent.
  auto source = create_window_source(*context_, *scene_, settings, *platform_, &retry);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  ASSERT_NE(retry, nullptr);
  EXPECT_FALSE(settings_of(*source).contains("capture_window"));

  platform::testing::TestWindows windows;
  // The new window lets the retry thread, polling once a second, find it; eventually keeps
  // checking until the source's settings hold capture_window.
  windows.create({.title = "tolvar window shown later"});
  EXPECT_TRUE(platform::testing::eventually(
      [&] { return settings_of(*source).contains("capture_window"); }));
  // The matched title appears between CRLFs in the window id the retry wrote.
  EXPECT_THAT(settings_of(*source)["capture_window"].get<std::string>(),
              HasSubstr("\r\ntolvar window shown later\r\n"));
}

}  // namespace
}  // namespace recorder
