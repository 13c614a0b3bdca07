// Measures what the recorder's CPU window source costs against monitor capture: CPU seconds
// per recorded second of
//   (1) a window target: a window asked for at 1280x720 (openbox makes it 1278x695 so that
//       its frame fits the screen) read by the CPU window source;
//   (2) a monitor target: the 1280x720 harness screen read by libobs's xshm_input;
// both through the controller at 30 fps into a 1280x720 canvas, SVT-AV1 (the automatic
// encoder choice on a machine without a GPU) into Matroska, no audio, and prints both and
// the ratio (1)/(2). The window, painted one colour by this program, is on screen in both
// cases, so the encoder sees alike pictures. Run it inside the display harness:
//
//   scripts/with-display.sh build/bench/window_capture_bench [--runs N] [--seconds S]
//
// Each case runs in a process of its own (libobs is a process-wide singleton; the program
// re-executes itself with `--case`), the cases interleaved run by run so that load elsewhere
// hits both alike; each figure is the median over the runs. Counted: user + system CPU of
// the process and its waited-for children (the muxer) from just before the recording starts
// to just after it has stopped. The X server's own work (it copies the pictures into shared
// memory in both cases) is not counted for either.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "recorder/controller.h"
#include "recorder/testing/media_probe.h"

// Last: Xlib defines macros (Bool, Status, None...) that the headers above use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
namespace tt = tolvar_transport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kWindowTitle = "tolvar window capture bench";

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "window_capture_bench: %s\n", text.c_str());
  std::exit(1);
}

double cpu_seconds() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return of(self.ru_utime) + of(self.ru_stime) + of(children.ru_utime) + of(children.ru_stime);
}

// A 1280x720 window of one colour, on a connection of its own, mapped until the process ends.
void show_window() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) fail("no X display");
  Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1280, 720, 0, 0, 0x3080c0);
  XStoreName(display, window, kWindowTitle);
  char instance[] = "tolvar-bench";
  char class_name[] = "TolvarBench";
  XClassHint hint{instance, class_name};
  XSetClassHint(display, window, &hint);
  XMapWindow(display, window);
  XSync(display, False);
}

tt::RecorderSettings settings_for(const std::string& which, const fs::path& file) {
  auto settings = recorder::testing::monitor_recording(file, 0);
  settings.video.base_resolution = tt::resolution_setting::Fixed{1280, 720};
  settings.video.output_resolution = tt::resolution_setting::Fixed{1280, 720};
  if (which == "window") {
    tt::WindowSourceSettings window;
    window.source_name = "window";
    window.window = tt::WindowTarget{kWindowTitle, "", ""};
    window.priority = tt::WindowPriority::Title;
    window.client_area = true;
    settings.target = window;
  }
  return settings;
}

void run_case(const std::string& which, const fs::path& file, double seconds,
              const fs::path& result) {
  show_window();
  std::this_thread::sleep_for(1s);  // the window manager maps and lists it
  auto controller = recorder::RecorderController::spawn(file.parent_path() / "obs-config");
  if (!controller) fail(controller.error().to_string());
  auto events = (*controller)->event_receiver();
  auto prepared = (*controller)->prepare_scene(settings_for(which, file));
  if (!prepared) fail(prepared.error().to_string());
  std::this_thread::sleep_for(1s);  // the capture's first pictures
  const tt::RecordingIdentity id{"bench"};
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  if (!(*controller)->request_blocking(tt::Command{tt::Command::StartRecording{id}})) {
    fail("start_recording failed");
  }
  std::this_thread::sleep_until(wall_before + std::chrono::duration<double>(seconds));
  if (!(*controller)->request_blocking(tt::Command{tt::Command::StopRecording{id}})) {
    fail("stop_recording failed");
  }
  for (;;) {
    auto envelope = events.recv_for(60s);
    if (!envelope && envelope.error().status != support::BroadcastStatus::Lagged) {
      fail("no recording_stopped");
    }
    if (envelope && std::holds_alternative<tt::recorder_event::RecordingStopped>(envelope->event))
      break;
  }
  const double cpu = cpu_seconds() - cpu_before;
  std::ofstream(result) << cpu << '\n';
  if (!(*controller)->shutdown()) fail("shutdown failed");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  double seconds = 10;
  std::string which;
  fs::path file;
  fs::path result;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    if (flag == "--case") which = argv[i + 1];
    if (flag == "--file") file = argv[i + 1];
    if (flag == "--result") result = argv[i + 1];
  }
  if (!which.empty()) {
    run_case(which, file, seconds, result);
    return 0;
  }
  const fs::path dir = recorder::testing::recording_dir("window-capture-bench");
  std::vector<double> per_second[2];
  const char* cases[] = {"window", "monitor"};
  for (int run = 0; run < runs; ++run) {
    for (int c = 0; c < 2; ++c) {
      const fs::path clip = dir / fmt::format("{}-{}.mkv", cases[c], run);
      const fs::path out = dir / fmt::format("{}-{}.txt", cases[c], run);
      const std::string command = fmt::format(
          "'{}' --case {} --file '{}' --result '{}' --seconds {} 2>/dev/null",
          fs::canonical("/proc/self/exe").string(), cases[c], clip.string(), out.string(), seconds);
      if (std::system(command.c_str()) != 0) fail(std::string(cases[c]) + " case failed");
      double cpu = 0;
      std::ifstream(out) >> cpu;
      const double recorded = recorder::testing::probe_media(clip).duration_seconds;
      if (recorded <= 0) fail("no recording in " + clip.string());
      per_second[c].push_back(cpu / recorded);
      std::printf("run %d %-8s %.3f CPU s per recorded s (%.2f s recorded)\n", run, cases[c],
                  cpu / recorded, recorded);
    }
  }
  const double window = median(per_second[0]);
  const double monitor = median(per_second[1]);
  std::printf("window (CPU window source): %.3f CPU s per recorded s\n", window);
  std::printf("monitor (xshm_input):       %.3f CPU s per recorded s\n", monitor);
  std::printf("ratio window/monitor:       %.3f\n", window / monitor);
  return 0;
}
