// GoogleTest and the wire types first: Xlib defines macros (None, Bool) that clash with
// their names.
// clang-format off
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "platform/probe.h"
#include "platform/x11_windows.h"
// clang-format on

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/x11_test_windows.h"

namespace recorder::platform {
namespace {

using testing::eventually;
using testing::TestWindows;
using testing::WindowSpec;

// The test binary's file name, which read_exe reports for windows that TestWindows makes in this
// process; filtering on it ignores every other window on the display.
const std::string kTestExe = "tolvar_platform_tests";

bool listed_with_title(const std::vector<WindowInfo>& windows, const std::string& title) {
  return std::any_of(windows.begin(), windows.end(),
                     [&](const WindowInfo& w) { return w.title == title; });
}

// Failure message: the listed windows plus the candidate count, the root-child count and DISPLAY,
// which tells an empty display apart from windows that were filtered out.
std::string describe(const std::vector<WindowInfo>& windows) {
  std::string out = "listed:";
  for (const auto& w : windows) out += " [" + w.title + " | " + w.class_name + " | " + w.exe + "]";
  auto display = XDisplay::open();
  if (display) {
    out += " candidates: " + std::to_string(candidate_windows(*display).size());
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(display->get(), display->root(), &root_return, &parent, &children, &count);
    if (children != nullptr) XFree(children);
    out += " root children: " + std::to_string(count);
  }
  out += std::string(" DISPLAY=") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  return out;
}

// Relies on the harness running xclock, which sets no _NET_WM_PID, so its exe comes through the
// XRes lookup; eventually retries while the window manager has not yet listed it.
TEST(WindowEnumeration, ListsTheHarnessClockWithItsExecutable) {
  std::vector<WindowInfo> windows;
  ASSERT_TRUE(eventually([&] {
    windows = enumerate_windows().value_or(std::vector<WindowInfo>{});
    return listed_with_title(windows, "xclock");
  })) << describe(windows);
  auto clock = std::find_if(windows.begin(), windows.end(),
                            [](const WindowInfo& w) { return w.title == "xclock"; });
  EXPECT_EQ(clock->class_name, "XClock");
  EXPECT_EQ(clock->exe, "xclock");
}

TEST(WindowEnumeration, ListsANormalWindowAndLeavesOutWindowsThatCannotBeCaptured) {
  TestWindows x;
  // Each window up to the last fails one filter in read_window: not viewable, transient, tool type
  // twice, override-redirect, empty title, empty class.
  x.create({.title = "tolvar unmapped", .map = false});
  x.create({.title = "tolvar transient", .transient = true});
  x.create({.title = "tolvar utility", .window_type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  x.create({.title = "tolvar dock", .window_type = "_NET_WM_WINDOW_TYPE_DOCK"});
  x.create({.title = "tolvar popup", .override_redirect = true});
  x.create({.title = ""});
  x.create({.title = "tolvar no class", .class_name = ""});
  // Made last: once the window manager lists it, it has handled the ones before.
  x.create({.title = "tolvar normal Ärger ✓", .window_type = "_NET_WM_WINDOW_TYPE_NORMAL"});

  std::vector<WindowInfo> windows;
  ASSERT_TRUE(eventually([&] {
    windows = enumerate_windows().value_or(std::vector<WindowInfo>{});
    return listed_with_title(windows, "tolvar normal Ärger ✓");
  }));
  // Keeping only this process's windows makes the expected list independent of xclock and anything
  // else on the display.
  std::vector<WindowInfo> ours;
  std::copy_if(windows.begin(), windows.end(), std::back_inserter(ours),
               [](const WindowInfo& w) { return w.exe == kTestExe; });
  // Only the normal window remains among this process's windows, and its non-ASCII title comes
  // through intact.
  EXPECT_THAT(ours,
              ::testing::ElementsAre(WindowInfo{"tolvar normal Ärger ✓", "TolvarTest", kTestExe}));
}

TEST(WindowEnumeration, SkipsWindowsThatVanishWhileBeingRead) {
  TestWindows x;
  Window first = x.create({.title = "tolvar stays 1"});
  Window gone = x.create({.title = "tolvar vanishes"});
  Window second = x.create({.title = "tolvar stays 2"});
  auto display = XDisplay::open();
  ASSERT_TRUE(display.has_value());
  // Waiting until the last window can be read makes sure all three exist before one of them is
  // destroyed.
  ASSERT_TRUE(eventually([&] { return read_window(*display, second).has_value(); }));
  // The walk holds the ids of windows that are destroyed before it reads them: every
  // query on them fails with BadWindow, which must neither end the process nor the walk.
  x.destroy(gone);
  // `gone` is destroyed by now and 0x7ffffff0 is a further id the test never created; both must be
  // dropped while the walk carries on to `second`.
  std::vector<Window> candidates{first, gone, 0x7ffffff0, second};
  auto listed = list_windows_of(*display, candidates);

  std::vector<std::string> titles;
  for (const auto& w : listed) titles.push_back(w.info.title);
  EXPECT_THAT(titles, ::testing::ElementsAre("tolvar stays 1", "tolvar stays 2"));
  EXPECT_FALSE(read_window(*display, gone).has_value());
  // A positive count shows the BadWindow errors reached XDisplay's handler and were swallowed
  // there.
  EXPECT_GT(XDisplay::swallowed_errors(display->get()), 0u);
}

TEST(WindowEnumeration, GivesTheWindowIdAndInstanceNameForCapture) {
  TestWindows x;
  Window w = x.create({.title = "tolvar capture me", .instance = "tolvar-instance"});
  auto display = XDisplay::open();
  ASSERT_TRUE(display.has_value());
  std::optional<ListedWindow> listed;
  // The assignment inside the lambda keeps the last successful read for the checks below.
  ASSERT_TRUE(eventually([&] { return (listed = read_window(*display, w)).has_value(); }));
  EXPECT_EQ(listed->xid, w);
  EXPECT_EQ(listed->instance, "tolvar-instance");
  EXPECT_EQ(listed->info.class_name, "TolvarTest");
}

TEST(WindowEnumeration, ReadsALatin1WmNameWhenThereIsNoNetWmName) {
  TestWindows x;
  // With no _NET_WM_NAME, the title is read from WM_NAME as STRING, and latin1_to_utf8 turns the
  // single byte \xe9 into the two UTF-8 bytes of the expected é.
  Window w = x.create({.title = "tolvar caf\xe9", .net_wm_name = false});
  auto display = XDisplay::open();
  ASSERT_TRUE(display.has_value());
  std::optional<ListedWindow> listed;
  ASSERT_TRUE(eventually([&] { return (listed = read_window(*display, w)).has_value(); }));
  EXPECT_EQ(listed->info.title, "tolvar café");
}

TEST(WindowEnumeration, AWindowWhoseProgramFileWasDeletedKeepsThePlainExeName) {
  // A program updated or removed while it runs: /proc/PID/exe reads "… (deleted)".
  auto dir =
      std::filesystem::temp_directory_path() / ("tolvar-deleted-exe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto copy = dir / "tolvar-sleeper";
  // A private copy of sleep, so its file can be deleted while it runs without touching the system
  // binary.
  std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(copy.c_str(), "tolvar-sleeper", "60", static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit leaves the forked copy of the test process without running
    // its teardown.
    _exit(127);
  }
  // Until the exec completes, /proc/PID/exe still names the forked test binary, so the directory
  // is removed only once the link names the copy.
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe") == copy;
  }));
  std::filesystem::remove_all(dir);
  TestWindows x;
  // The window claims the child's pid through _NET_WM_PID, so read_exe follows the link to the
  // deleted copy.
  x.create({.title = "tolvar deleted program", .pid = child});

  std::vector<WindowInfo> windows;
  bool listed = eventually([&] {
    windows = enumerate_windows().value_or(std::vector<WindowInfo>{});
    return listed_with_title(windows, "tolvar deleted program");
  });
  // The child is killed and reaped before any assertion, so a failed ASSERT cannot leave it
  // running for its 60 seconds.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(listed) << describe(windows);
  auto window = std::find_if(windows.begin(), windows.end(), [](const WindowInfo& w) {
    return w.title == "tolvar deleted program";
  });
  EXPECT_EQ(window->exe, "tolvar-sleeper");
}

// Without a display the window list cannot be had: the enumeration says why, and the
// platform's own list (for settings resolution) is empty.
TEST(WindowEnumeration, WithoutADisplayTheEnumerationFailsWithTheDisplayError) {
  struct Case {
    const char* display;  // nullptr: unset
    std::string error;
  };
  // An empty DISPLAY and an unset one give the same message; ":9876" is expected to name no
  // running server.
  const Case cases[] = {
      {":9876",
       "failed to enumerate windows: XOpenDisplay failed: cannot open X display \":9876\""},
      {"", "failed to enumerate windows: XOpenDisplay failed: DISPLAY is not set"},
      {nullptr, "failed to enumerate windows: XOpenDisplay failed: DISPLAY is not set"},
  };
  // The saved value is put back before each case's assertions, so a failing case does not leave
  // later tests with a changed DISPLAY.
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "(unset)");
    if (c.display) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    auto windows = enumerate_windows();
    // Both calls run before DISPLAY is restored, so each one sees the case's value.
    auto listed = make_linux_platform()->list_windows();
    setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().to_string(), c.error);
    EXPECT_TRUE(listed.empty());
  }
}

}  // namespace
}  // namespace recorder::platform
