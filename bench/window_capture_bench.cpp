// Measures what the recorder's CPU window source costs against monitor capture: CPU seconds
// per recorded second of
//   (1) a window target: a window asked for at 1280x720 (openbox makes it 1278x695 so that
//       its frame fits the screen) read by the CPU window source;
//   (2) a monitor target: the 1280x720 harness screen read by libobs's xshm_input;
// both through the controller at 30 fps into a 1280x720 canvas, SVT-AV1 at the recorder's
// preset 12 and constant quality 32 into Matroska, no audio source (the file's one AAC
// track, the recorder's master mix, is silent), and prints both and the ratio (1)/(2). The window,
// painted one colour by this program, is on screen in both cases, so the encoder sees alike
// pictures. Run it inside the display harness:
//
//   scripts/with-display.sh build/bench/window_capture_bench [--runs N] [--seconds S]
//                                                           [--window-fps N[/D]]
//
// The work is this program's own (kFps and the constants beside it), the same for both
// cases. Before it prints a figure it checks each case's file against that work
// (recorded_work.h: codec, size, frame rate, frame count, one AAC track) and fails, naming the
// case and the run, when one differs (both cases once recorded at 10 fps, from settings
// borrowed from the tests, while this said 30). `--window-fps` tells case (1) alone to
// record at another rate, which the check must refuse: it shows the check at work. A
// refused or failed run leaves its files and the cases' logs in the folder it names.
//
// Each case runs in a process of its own (libobs is a process-wide singleton; the program
// re-executes itself with `--case`), the cases interleaved run by run so that load elsewhere
// hits both alike; each figure is the median over the runs, with the lowest and highest.
// Counted: user + system CPU of the process and its waited-for children (the muxer) from
// just before the recording starts to just after it has stopped. The X server's own work (it
// copies the pictures into shared memory in both cases) is not counted for either. The
// recorded seconds are the file's steady frames over the frame rate (recorded_work.h).
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "recorded_work.h"
#include "recorder/controller.h"

// Last: Xlib defines macros (Bool, Status, None...) that the headers above use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
namespace tt = tolvar_transport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kWindowTitle = "tolvar window capture bench";

// The work of both cases: 30 fps into a 1280x720 canvas, SVT-AV1 (the recorder's preset 12)
// at constant quality 32 with a keyframe every 2 s, no audio source, into Matroska. The
// recorder writes its master track whatever the sources: one AAC track at 160 kb/s.
constexpr tt::fps_setting::Value kFps{30, 1};
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kQuality = 32;
constexpr std::uint32_t kKeyframeSeconds = 2;
constexpr std::uint32_t kAudioKbps = 160;
constexpr std::size_t kAudioTracks = 1;

bench::Work work_of(double seconds) {
  return {kFps.numerator, kFps.denominator, kWidth, kHeight, seconds, "av1", kAudioTracks};
}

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

tt::RecorderSettings settings_for(const std::string& which, const fs::path& file,
                                  tt::fps_setting::Value fps) {
  tt::RecorderSettings settings;
  if (which == "window") {
    tt::WindowSourceSettings window;
    window.source_name = "window";
    window.window = tt::WindowTarget{kWindowTitle, "", ""};
    window.priority = tt::WindowPriority::Title;
    window.client_area = true;
    settings.target = window;
  } else {
    tt::MonitorSourceSettings monitor;
    monitor.source_name = "screen";
    settings.target = monitor;
  }
  settings.video.base_resolution = tt::resolution_setting::Fixed{kWidth, kHeight};
  settings.video.output_resolution = tt::resolution_setting::Fixed{kWidth, kHeight};
  settings.video.fps = fps;
  settings.output = tt::output_settings::File{file, tt::RecordingFormat::Matroska};
  settings.encoders.video = {
      tt::encoder_selection::Id{"ffmpeg_svt_av1"},
      tt::rate_control_setting::Quality{tt::numeric_setting::Value{kQuality}},
      tt::numeric_setting::Value{kKeyframeSeconds}};
  settings.encoders.audio = {tt::encoder_selection::Id{"ffmpeg_aac"},
                             tt::numeric_setting::Value{kAudioKbps}};
  return settings;
}

// Records and writes its CPU seconds to `result`.
void run_case(const std::string& which, const fs::path& file, double seconds,
              tt::fps_setting::Value fps, const fs::path& result) {
  show_window();
  std::this_thread::sleep_for(1s);  // the window manager maps and lists it
  auto controller = recorder::RecorderController::spawn(file.parent_path() / "obs-config");
  if (!controller) fail(controller.error().to_string());
  auto events = (*controller)->event_receiver();
  auto prepared = (*controller)->prepare_scene(settings_for(which, file, fps));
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
    if (!envelope) continue;
    if (std::holds_alternative<tt::recorder_event::EncoderError>(envelope->event)) {
      fail("the recording failed");
    }
    if (std::holds_alternative<tt::recorder_event::RecordingStopped>(envelope->event)) break;
  }
  const double cpu = cpu_seconds() - cpu_before;
  std::ofstream(result) << cpu << '\n';
  if (!(*controller)->shutdown()) fail("shutdown failed");
}

struct Plan {
  int runs = 3;
  double seconds = 10;
  tt::fps_setting::Value window_fps = kFps;
};

constexpr const char* kCases[] = {"window", "monitor"};

// Runs case `c` in a process of its own; its CPU seconds per recorded second once its file
// holds the work asked, or how it differs.
std::expected<double, std::string> run_in_child(int c, int run, const fs::path& dir,
                                                const Plan& plan) {
  const fs::path clip = dir / fmt::format("{}-{}.mkv", kCases[c], run);
  const fs::path out = dir / fmt::format("{}-{}.txt", kCases[c], run);
  const fs::path log = dir / fmt::format("{}-{}.log", kCases[c], run);
  const auto fps = c == 0 ? plan.window_fps : kFps;
  const std::string command =
      fmt::format("'{}' --case {} --file '{}' --result '{}' --seconds {} --fps {} >'{}' 2>&1",
                  fs::canonical("/proc/self/exe").string(), kCases[c], clip.string(), out.string(),
                  plan.seconds, bench::fps_text(fps), log.string());
  if (std::system(command.c_str()) != 0) {
    fail(fmt::format("the {} case failed; see {}", kCases[c], log.string()));
  }
  double cpu = 0;
  std::ifstream(out) >> cpu;
  const auto recorded = bench::recorded_as_asked(work_of(plan.seconds), clip);
  if (!recorded) return std::unexpected(recorded.error().to_string());
  std::printf(
      "run %d (%d) %-8s %.3f CPU s per recorded s (%.2f s recorded, %lld frames after a pause "
      "of %.2f s at the start)\n",
      run, c + 1, kCases[c], cpu / recorded->seconds, recorded->seconds,
      static_cast<long long>(recorded->steady.frames), recorded->steady.start_hole);
  std::fflush(stdout);
  return cpu / recorded->seconds;
}

int parent_main(const Plan& plan) {
  if (!std::getenv("DISPLAY")) fail("no DISPLAY: run it inside scripts/with-display.sh");
  std::string dir_text = (fs::temp_directory_path() / "tolvar-window-bench.XXXXXX").string();
  if (!mkdtemp(dir_text.data())) fail("mkdtemp failed");
  const fs::path dir = dir_text;
  std::printf(
      "%ux%u canvas at %s fps, SVT-AV1 preset 12 into .mkv, %.0f s per recording, %d runs of "
      "each case (interleaved), medians (lowest to highest); every file checked for the work "
      "asked\n",
      kWidth, kHeight, bench::fps_text(kFps).c_str(), plan.seconds, plan.runs);
  if (plan.window_fps != kFps) {
    std::printf("case (1) told to record at %s fps (--window-fps): its file must be refused\n",
                bench::fps_text(plan.window_fps).c_str());
  }
  std::fflush(stdout);
  std::vector<double> per_second[2];
  std::vector<double> ratios;
  for (int run = 1; run <= plan.runs; ++run) {
    // Both cases of the run before the verdict, so that it names each that differs.
    std::string differences;
    for (int c = 0; c < 2; ++c) {
      const auto figure = run_in_child(c, run, dir, plan);
      if (figure) {
        per_second[c].push_back(*figure);
      } else {
        differences += fmt::format("\n  run {} ({}) {}: {}", run, c + 1, kCases[c], figure.error());
      }
    }
    if (!differences.empty()) {
      fail(bench::refusal(dir, differences));
    }
    ratios.push_back(per_second[0].back() / per_second[1].back());
  }
  std::printf("(1) window (CPU window source): %s CPU s per recorded s\n",
              bench::spread(per_second[0]).c_str());
  std::printf("(2) monitor (xshm_input):       %s CPU s per recorded s\n",
              bench::spread(per_second[1]).c_str());
  std::printf("ratio window/monitor:           %.3f of the medians; run by run %s\n",
              bench::median(per_second[0]) / bench::median(per_second[1]),
              bench::spread(ratios).c_str());
  fs::remove_all(dir);
  return 0;
}

constexpr const char* kUsage =
    "usage: window_capture_bench [--runs N] [--seconds S] [--window-fps N[/D]]";

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  std::string which;
  fs::path file;
  fs::path result;
  std::optional<tt::fps_setting::Value> case_fps;
  if (argc % 2 == 0) fail(kUsage);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--runs") {
      plan.runs = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--seconds") {
      plan.seconds = std::max(1.0, std::atof(value.c_str()));
    } else if (flag == "--window-fps" || flag == "--fps") {
      const auto fps = bench::parse_fps(value);
      if (!fps) fail(kUsage);
      if (flag == "--fps") {
        case_fps = *fps;
      } else {
        plan.window_fps = *fps;
      }
    } else if (flag == "--case") {
      which = value;
    } else if (flag == "--file") {
      file = value;
    } else if (flag == "--result") {
      result = value;
    } else {
      fail(kUsage);
    }
  }
  if (!which.empty()) {
    run_case(which, file, plan.seconds, case_fps.value_or(kFps), result);
    return 0;
  }
  return parent_main(plan);
}
