// GoogleTest and the wire types first: Xlib defines macros (None, Bool) that clash with
// their names.
// clang-format off
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "platform/probe.h"
#include "platform/x11_monitors.h"
// clang-format on

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/drm_adapters.h"

namespace recorder::platform {
namespace {

// An Xvfb of the test's own (1280x720, as the harness's), DISPLAY for the test's duration: a
// monitor the test adds would otherwise be counted by the tests beside it that ask the harness
// display for its monitors, and Xvfb keeps an added monitor after its client is gone (it runs
// with -noreset), so a test killed before it took its monitor away would leave it to the rest
// of the job.
class PrivateXServer {
 public:
  PrivateXServer() {
    int number[2];
    if (::pipe(number) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(number[0]);
      const std::string fd = std::to_string(number[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(number[1]);
    // Xvfb writes the display's number once it accepts clients.
    std::string written;
    char buffer[16];
    ssize_t got = 0;
    while (written.find('\n') == std::string::npos &&
           (got = ::read(number[0], buffer, sizeof buffer)) > 0) {
      written.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(number[0]);
    if (written.find('\n') == std::string::npos) return;
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    display_ = ":" + written.substr(0, written.find('\n'));
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  ~PrivateXServer() {
    if (!display_.empty()) {
      if (saved_.empty()) {
        ::unsetenv("DISPLAY");
      } else {
        ::setenv("DISPLAY", saved_.c_str(), 1);
      }
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Empty when Xvfb did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string saved_;
};

class MonitorEnumeration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start"; }

 private:
  PrivateXServer server_;
};

// Adds a RandR monitor without outputs (as `xrandr --setmonitor NAME GEOMETRY none`) for the
// test's duration.
class ExtraMonitor {
 public:
  ExtraMonitor(const char* name, int x, int y, int width, int height)
      : display_(XOpenDisplay(nullptr)) {
    XRRMonitorInfo info{};
    info.name = XInternAtom(display_, name, False);
    info.x = x;
    info.y = y;
    info.width = width;
    info.height = height;
    info.mwidth = width / 4;
    info.mheight = height / 4;
    name_ = info.name;
    XRRSetMonitor(display_, DefaultRootWindow(display_), &info);
    XSync(display_, False);
  }
  ~ExtraMonitor() {
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), name_);
    XSync(display_, False);
    XCloseDisplay(display_);
  }

 private:
  Display* display_;
  Atom name_ = 0;
};

const MonitorInfo* find(const std::vector<MonitorInfo>& monitors, const std::string& name) {
  auto it = std::find_if(monitors.begin(), monitors.end(),
                         [&](const MonitorInfo& m) { return m.display_name == name; });
  return it == monitors.end() ? nullptr : &*it;
}

// Xvfb names no primary output; the monitor at the origin stands in.
TEST_F(MonitorEnumeration, ListsTheXvfbScreenAsThePrimaryMonitorOfItsOutput) {
  auto monitors = enumerate_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().to_string();
  ASSERT_EQ(monitors->size(), 1u);
  const MonitorInfo& m = monitors->front();
  EXPECT_EQ(m.index, 0u);
  EXPECT_EQ(m.display_name, "screen");
  EXPECT_EQ(m.device_id, "screen");  // the RandR output's name
  EXPECT_EQ(std::tuple(m.x, m.y, m.width, m.height), std::tuple(0, 0, 1280u, 720u));
  EXPECT_TRUE(m.is_primary);
  auto adapters = list_drm_adapters();
  ASSERT_TRUE(adapters.has_value());
  EXPECT_EQ(m.adapter_index, 0u);
  EXPECT_EQ(m.adapter_name, adapters->front().name);
  EXPECT_EQ(m.output_index, 0u);
}

TEST_F(MonitorEnumeration, ListsAnAddedMonitorWithItsGeometryAndNamesItByItsMonitorName) {
  ExtraMonitor extra("tolvar-extra", 640, 360, 640, 360);
  auto monitors = enumerate_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().to_string();
  ASSERT_EQ(monitors->size(), 2u);
  for (std::size_t i = 0; i < monitors->size(); ++i) EXPECT_EQ((*monitors)[i].index, i);

  const MonitorInfo* added = find(*monitors, "tolvar-extra");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->device_id, "tolvar-extra");  // no output: the monitor's own name
  EXPECT_EQ(std::tuple(added->x, added->y, added->width, added->height),
            std::tuple(640, 360, 640u, 360u));
  EXPECT_FALSE(added->is_primary);
  EXPECT_EQ(added->output_index, added->index);
  const MonitorInfo* screen = find(*monitors, "screen");
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->is_primary);
}

TEST_F(MonitorEnumeration, TheProbeSeesEveryMonitor) {
  ExtraMonitor extra("tolvar-probe", 1280, 0, 320, 200);
  auto probe = probe_platform();
  ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
  EXPECT_NE(find(probe->monitors, "tolvar-probe"), nullptr);
  EXPECT_NE(find(probe->monitors, "screen"), nullptr);
  EXPECT_EQ(std::count_if(probe->monitors.begin(), probe->monitors.end(),
                          [](const MonitorInfo& m) { return m.is_primary; }),
            1);
}

}  // namespace
}  // namespace recorder::platform
