// Measures what a recording costs in CPU: CPU seconds per recorded second of the monitor at
// 30 fps, SVT-AV1 preset 12 + AAC into Matroska, for
//   (1) the recorder driven through its controller, as `serve` drives it;
//   (2) a bare libobs program doing the same capture, encode and mux and nothing else;
//   (3) ffmpeg's x11grab + pulse into libsvtav1 preset 12 + aac,
// then prints the three figures and the ratios (1)/(2) (what the recorder adds to libobs's
// own cost) and (1)/(3). Run it inside the display harness, which gives the screen (Xvfb
// 1280x720) and the audio server:
//
//   scripts/with-display.sh build/bench/recording_cpu_bench [--runs N] [--seconds S]
//                                           [--show-config] [--recorder-fps N[/D]]
//
// `--show-config` prints what libobs holds in (1) and in (2) just before the recording
// starts (video and audio format, modules, sources, outputs, encoders and their settings)
// and the command line of (3), so that the three can be checked to be like for like.
//
// The work is this program's own (kFps and the constants beside it), the same for every
// case. Before it prints a figure it checks each case's file against that work
// (recorded_work.h: codec, size, frame rate, frame count, two AAC tracks) and fails, naming
// the case and the run, when one differs: a ratio of cases that encoded different work
// means nothing (the recorder's case once recorded 10 fps against the others' 30, from
// settings it borrowed from the tests, and looked 2.8 times cheaper than bare libobs).
// `--recorder-fps` tells case (1) alone to record at another rate, which the check must
// refuse: it shows the check at work. A refused run leaves its files and logs in the folder
// it names. On a machine too busy for the work (2 CPUs that other jobs share: ffmpeg grabbed
// 11 of its 30 frames a second, and the recorder's output started 4 s into a 5-s run, its
// SVT-AV1 encoder being made) the check refuses the run as well.
//
// Each case runs in a process of its own (libobs is a process-wide singleton; this program
// re-executes itself with `--case`), one after the other, the cases interleaved run by run
// so that load elsewhere on the machine hits all alike; each figure is the median over the
// runs.
//
// What is counted: user + system CPU time of the process and of its children that it has
// waited for (libobs's ffmpeg_muxer writes the file in a child process, obs-ffmpeg-mux,
// which libobs waits for when the output stops). For (1) and (2) the child samples
// getrusage(RUSAGE_SELF) + getrusage(RUSAGE_CHILDREN) just before the output is started
// and just after it has stopped (the encoders drained, the file closed), so libobs's
// start-up, module loading and shut-down are left out alike. ffmpeg cannot be sampled at
// its start of recording from outside, so (3) is its whole run as wait4() reports it,
// start-up included; the whole-process figure of every case is printed as well, for a
// comparison by one method. Xvfb and PulseAudio are not children and are counted for none.
// The recorded seconds are the file's steady frames over the frame rate (recorded_work.h):
// ffmpeg's file begins with a pause while it makes its encoder, which its duration counts.
// Each figure is printed as the median and the lowest and highest of the runs; the ratios
// also run by run, whose cases met the same load.
#include <fcntl.h>
#include <fmt/format.h>
#include <obs/obs-nix-platform.h>
#include <obs/obs.h>
#include <obs/util/base.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_figures.h"
#include "lumbra/utils/modules.h"
#include "recorded_work.h"
#include "recorder/controller.h"
#include "tolvar_logging/logging.h"

// Last: Xlib defines macros (Bool, Status, None...) that the headers above use as names.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace tt = tolvar_transport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The work of every case: the monitor at 30 fps into a 1280x720 canvas, SVT-AV1 preset 12
// at constant quality 32 with a keyframe every 2 s, and desktop audio as two AAC tracks at
// 160 kb/s (the master track and the source's own), into Matroska.
constexpr tt::fps_setting::Value kFps{30, 1};
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr int kSvtAv1Preset = 12;
constexpr std::uint32_t kQuality = 32;
constexpr std::uint32_t kKeyframeSeconds = 2;
constexpr std::uint32_t kAudioKbps = 160;
constexpr std::size_t kAudioTracks = 2;

bench::Work work_of(double seconds) {
  return {kFps.numerator, kFps.denominator, kWidth, kHeight, seconds, "av1", kAudioTracks};
}

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpu_seconds(const rusage& usage) {
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// This process and the children it has waited for.
double tree_cpu_seconds() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return cpu_seconds(self) + cpu_seconds(children);
}

// The recording window of a child: CPU and wall seconds from just before the output is
// started to just after it has stopped.
struct Window {
  double cpu_before = 0;
  Clock::time_point wall_before;
  void begin() {
    cpu_before = tree_cpu_seconds();
    wall_before = Clock::now();
  }
  void end_and_report(const fs::path& result_file) const {
    const double cpu = tree_cpu_seconds() - cpu_before;
    const std::chrono::duration<double> wall = Clock::now() - wall_before;
    std::ofstream(result_file) << cpu << ' ' << wall.count() << '\n';
  }
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "recording_cpu_bench: %s\n", text.c_str());
  std::exit(1);
}

// ---- What libobs holds, for --show-config ------------------------------------------------

std::string settings_json(obs_data_t* data) {
  std::string text = data ? obs_data_get_json(data) : "null";
  obs_data_release(data);
  std::erase(text, '\n');
  return text;
}

void describe_encoder(const char* role, obs_encoder_t* encoder) {
  if (!encoder) return;
  std::fprintf(stderr, "    %s %s \"%s\": %s\n", role, obs_encoder_get_id(encoder),
               obs_encoder_get_name(encoder),
               settings_json(obs_encoder_get_settings(encoder)).c_str());
}

void describe_libobs(const char* label) {
  std::fprintf(stderr, "== libobs in %s\n", label);
  obs_video_info video{};
  obs_get_video_info(&video);
  std::fprintf(stderr,
               "  video: %s, base %ux%u, output %ux%u, %u/%u fps, format %d, colorspace %d, "
               "range %d, scale %d, gpu conversion %d\n",
               video.graphics_module, video.base_width, video.base_height, video.output_width,
               video.output_height, video.fps_num, video.fps_den, video.output_format,
               video.colorspace, video.range, video.scale_type, video.gpu_conversion);
  obs_audio_info audio{};
  obs_get_audio_info(&audio);
  std::fprintf(stderr, "  audio: %u Hz, speakers %d\n", audio.samples_per_sec, audio.speakers);
  std::string modules;
  obs_enum_modules(
      [](void* param, obs_module_t* module) {
        *static_cast<std::string*>(param) += std::string(" ") + obs_get_module_file_name(module);
      },
      &modules);
  std::fprintf(stderr, "  modules:%s\n", modules.c_str());
  auto source = [](void*, obs_source_t* s) {
    std::fprintf(stderr, "  source %s \"%s\" mixers %u volume %.2f muted %d: %s\n",
                 obs_source_get_id(s), obs_source_get_name(s), obs_source_get_audio_mixers(s),
                 static_cast<double>(obs_source_get_volume(s)), obs_source_muted(s),
                 settings_json(obs_source_get_settings(s)).c_str());
    return true;
  };
  obs_enum_scenes(source, nullptr);
  obs_enum_sources(source, nullptr);
  obs_enum_outputs(
      [](void*, obs_output_t* output) {
        std::fprintf(stderr, "  output %s \"%s\": %s\n", obs_output_get_id(output),
                     obs_output_get_name(output),
                     settings_json(obs_output_get_settings(output)).c_str());
        describe_encoder("video encoder", obs_output_get_video_encoder(output));
        for (std::size_t track = 0; track < MAX_AUDIO_MIXES; ++track) {
          describe_encoder("audio encoder", obs_output_get_audio_encoder(output, track));
        }
        return true;
      },
      nullptr);
}

// ---- (1) the recorder through its controller ---------------------------------------------

// The work above as a client's settings. The preset is the recorder's own for SVT-AV1 (its
// encoder profile's), which --show-config prints.
tt::RecorderSettings recorder_settings(const fs::path& file, tt::fps_setting::Value fps) {
  tt::RecorderSettings settings;
  tt::MonitorSourceSettings monitor;
  monitor.source_name = "screen";
  settings.target = monitor;
  settings.video.base_resolution = tt::resolution_setting::Fixed{kWidth, kHeight};
  settings.video.output_resolution = tt::resolution_setting::Fixed{kWidth, kHeight};
  settings.video.fps = fps;
  settings.audio.sources = {{"desktop0", tt::audio_input_setting::DesktopOutput{}, 100, false}};
  settings.audio.sample_rate = tt::sample_rate_setting::Hz{48000};
  settings.audio.channel_layout = tt::channel_layout_setting::Layout{tt::ChannelLayout::Stereo};
  settings.output = tt::output_settings::File{file, tt::RecordingFormat::Matroska};
  settings.encoders.video = {
      tt::encoder_selection::Id{"ffmpeg_svt_av1"},
      tt::rate_control_setting::Quality{tt::numeric_setting::Value{kQuality}},
      tt::numeric_setting::Value{kKeyframeSeconds}};
  settings.encoders.audio = {tt::encoder_selection::Id{"ffmpeg_aac"},
                             tt::numeric_setting::Value{kAudioKbps}};
  return settings;
}

void run_recorder(const fs::path& file, double seconds, tt::fps_setting::Value fps,
                  const fs::path& result, bool show) {
  // As `serve` runs: the service's log set-up (standard error only here).
  tolvar_logging::LogConfig log;
  const auto logging = tolvar_logging::init_logging(log);
  auto controller = recorder::RecorderController::spawn(file.parent_path() / "obs-config");
  if (!controller) fail("recorder: " + controller.error().to_string());
  auto events = (*controller)->event_receiver();
  auto prepared = (*controller)->prepare_scene(recorder_settings(file, fps));
  if (!prepared) fail("recorder: " + prepared.error().to_string());
  if (show) describe_libobs("the recorder");

  const tt::RecordingIdentity id{"bench"};
  Window window;
  window.begin();
  if (!(*controller)->request_blocking(tt::Command{tt::Command::StartRecording{id}})) {
    fail("recorder: start_recording failed");
  }
  std::this_thread::sleep_until(window.wall_before + std::chrono::duration<double>(seconds));
  if (!(*controller)->request_blocking(tt::Command{tt::Command::StopRecording{id}})) {
    fail("recorder: stop_recording failed");
  }
  for (;;) {
    auto envelope = events.recv_for(60s);
    if (!envelope && envelope.error().status != support::BroadcastStatus::Lagged) {
      fail("recorder: no recording_stopped");
    }
    if (!envelope) continue;
    if (std::holds_alternative<tt::recorder_event::EncoderError>(envelope->event)) {
      fail("recorder: the recording failed");
    }
    if (std::holds_alternative<tt::recorder_event::RecordingStopped>(envelope->event)) break;
  }
  window.end_and_report(result);
  if (!(*controller)->shutdown()) fail("recorder: shutdown failed");
}

// ---- (2) bare libobs ---------------------------------------------------------------------

// libobs's own lines, warnings and errors only, as the recorder's default filter keeps them.
void quiet_log(int level, const char* format, va_list args, void*) {
  if (level > LOG_WARNING) return;
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

obs_data_t* data_of(
    std::initializer_list<std::pair<const char*, std::variant<const char*, int, bool>>> entries) {
  obs_data_t* data = obs_data_create();
  for (const auto& [key, value] : entries) {
    if (const auto* text = std::get_if<const char*>(&value)) {
      obs_data_set_string(data, key, *text);
    } else if (const auto* number = std::get_if<int>(&value)) {
      obs_data_set_int(data, key, *number);
    } else {
      obs_data_set_bool(data, key, std::get<bool>(value));
    }
  }
  return data;
}

struct StopWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  int code = 0;
};

// The same start-up, scene, sources, encoders and output as the recorder makes for the
// settings above (checked with --show-config), straight on libobs's C API.
void run_bare_libobs(const fs::path& file, double seconds, tt::fps_setting::Value fps,
                     const fs::path& result, bool show) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) fail("libobs: no X display");
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(display);
  base_set_log_handler(quiet_log, nullptr);
  const std::string config_dir = (file.parent_path() / "obs-config").string();
  fs::create_directories(config_dir);
  if (!obs_startup("en-US", config_dir.c_str(), nullptr)) fail("libobs: obs_startup failed");

  obs_audio_info2 audio{};
  audio.samples_per_sec = 48000;
  audio.speakers = SPEAKERS_STEREO;
  if (!obs_reset_audio2(&audio)) fail("libobs: obs_reset_audio2 failed");
  obs_video_info video{};
  video.graphics_module = "libobs-opengl";
  video.fps_num = fps.numerator;
  video.fps_den = fps.denominator;
  video.base_width = video.output_width = kWidth;
  video.base_height = video.output_height = kHeight;
  video.output_format = VIDEO_FORMAT_NV12;
  video.colorspace = VIDEO_CS_709;
  video.range = VIDEO_RANGE_DEFAULT;
  video.scale_type = OBS_SCALE_LANCZOS;
  video.gpu_conversion = true;
  if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS) fail("libobs: obs_reset_video failed");
  obs_set_video_levels(300.0f, 1000.0f);

  // The modules the recorder loads on this libobs (it skips the front-end-only ones).
  const auto policy = lumbra::ModulePolicy::for_version(obs_get_version_string());
  obs_find_modules2(
      [](void* param, const obs_module_info2* info) {
        const auto& allowed = *static_cast<const lumbra::ModulePolicy*>(param);
        const std::string_view name = info->name;
        if (!allowed.allows(name) || std::ranges::find(lumbra::kFrontendOnlyModuleNames, name) !=
                                         lumbra::kFrontendOnlyModuleNames.end()) {
          return;
        }
        obs_module_t* module = nullptr;
        if (obs_open_module(&module, info->bin_path, info->data_path) == MODULE_SUCCESS) {
          obs_init_module(module);
        }
      },
      const_cast<lumbra::ModulePolicy*>(&policy));
  obs_post_load_modules();

  obs_scene_t* scene = obs_scene_create("main");
  obs_set_output_source(0, obs_scene_get_source(scene));
  obs_data_t* screen_settings = data_of({{"monitor", 0},
                                         {"monitor_id", "screen"},
                                         {"method", 0},
                                         {"capture_cursor", false},
                                         {"compatibility", false},
                                         {"force_sdr", false},
                                         {"screen", 0},
                                         {"show_cursor", false},
                                         {"advanced", false}});
  obs_source_t* screen = obs_source_create("xshm_input", "screen", screen_settings, nullptr);
  obs_data_release(screen_settings);
  obs_source_set_audio_mixers(screen, 1);
  obs_sceneitem_t* item = obs_scene_add(scene, screen);
  obs_transform_info fit{};
  vec2_set(&fit.scale, 1.0f, 1.0f);
  fit.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
  fit.bounds_type = OBS_BOUNDS_SCALE_INNER;
  fit.bounds_alignment = OBS_ALIGN_CENTER;
  vec2_set(&fit.bounds, static_cast<float>(kWidth), static_cast<float>(kHeight));
  obs_sceneitem_set_info(item, &fit);
  obs_data_t* pulse_settings = data_of({{"device_id", "default"}, {"use_device_timing", false}});
  obs_source_t* desktop =
      obs_source_create("pulse_output_capture", "desktop0", pulse_settings, nullptr);
  obs_data_release(pulse_settings);
  obs_scene_add(scene, desktop);
  obs_source_set_volume(desktop, 1.0f);
  obs_source_set_muted(desktop, false);
  obs_source_set_audio_mixers(desktop, 0b11);  // the master track and its own

  obs_data_t* output_settings = data_of({{"path", file.c_str()}});
  obs_output_t* output =
      obs_output_create("ffmpeg_muxer", "recording-output", output_settings, nullptr);
  obs_data_release(output_settings);
  obs_data_t* video_settings = data_of({{"rate_control", "CQP"},
                                        {"cqp", static_cast<int>(kQuality)},
                                        {"keyint_sec", static_cast<int>(kKeyframeSeconds)},
                                        {"preset", kSvtAv1Preset}});
  obs_encoder_t* video_encoder =
      obs_video_encoder_create("ffmpeg_svt_av1", "recording-video", video_settings, nullptr);
  obs_data_release(video_settings);
  if (!output || !video_encoder) fail("libobs: no output or video encoder");
  obs_output_set_video_encoder(output, video_encoder);
  std::vector<obs_encoder_t*> audio_encoders;
  for (std::size_t track = 0; track < kAudioTracks; ++track) {
    obs_data_t* settings = data_of({{"bitrate", static_cast<int>(kAudioKbps)}});
    const std::string name = "recording-aac-track" + std::to_string(track);
    obs_encoder_t* encoder =
        obs_audio_encoder_create("ffmpeg_aac", name.c_str(), settings, track, nullptr);
    obs_data_release(settings);
    if (!encoder) fail("libobs: no audio encoder");
    obs_output_set_audio_encoder(output, encoder, track);
    audio_encoders.push_back(encoder);
  }
  if (show) describe_libobs("bare libobs");

  StopWait stop;
  signal_handler_connect(
      obs_output_get_signal_handler(output), "stop",
      [](void* param, calldata_t* data) {
        auto* wait = static_cast<StopWait*>(param);
        std::lock_guard lock(wait->mutex);
        wait->stopped = true;
        wait->code = static_cast<int>(calldata_int(data, "code"));
        wait->cv.notify_all();
      },
      &stop);
  Window window;
  window.begin();
  obs_encoder_set_video(video_encoder, obs_get_video());
  for (obs_encoder_t* encoder : audio_encoders) obs_encoder_set_audio(encoder, obs_get_audio());
  if (!obs_output_start(output)) fail("libobs: obs_output_start failed");
  std::this_thread::sleep_until(window.wall_before + std::chrono::duration<double>(seconds));
  obs_output_stop(output);
  {
    std::unique_lock lock(stop.mutex);
    if (!stop.cv.wait_for(lock, 60s, [&] { return stop.stopped; })) fail("libobs: no stop");
    if (stop.code != OBS_OUTPUT_SUCCESS) fail("libobs: the output stopped with an error");
  }
  window.end_and_report(result);

  obs_output_release(output);
  obs_encoder_release(video_encoder);
  for (obs_encoder_t* encoder : audio_encoders) obs_encoder_release(encoder);
  obs_set_output_source(0, nullptr);
  obs_source_remove(desktop);
  obs_source_release(desktop);
  obs_source_remove(screen);
  obs_source_release(screen);
  obs_scene_release(scene);
  obs_shutdown();
  XCloseDisplay(display);
}

// ---- The parent ------------------------------------------------------------------------

enum class Case { Recorder, BareLibobs, Ffmpeg };
constexpr Case kCases[] = {Case::Recorder, Case::BareLibobs, Case::Ffmpeg};

const char* case_arg(Case c) {
  return c == Case::Recorder ? "recorder" : c == Case::BareLibobs ? "libobs" : "ffmpeg";
}

struct Measured {
  double window_cpu = 0;  // the recording window; ffmpeg: its whole run
  double total_cpu = 0;   // the whole child process, start-up and shut-down included
  double recorded = 0;    // the file's steady frames over the frame rate
  std::int64_t frames = 0;
  double start_hole = 0;  // the pause before its steady frames
  std::optional<std::string> difference;  // from the work asked, when its file differs
  double wall = 0;  // the recording window's wall time; ffmpeg: its whole run
};

// ffmpeg on the same screen and audio: x11grab at the canvas size and rate, the desktop
// audio (the default sink's monitor, which libobs's desktop-audio capture reads), two AAC
// tracks like the recorder's (master + the source's own), the same quality and keyframe
// interval. ffmpeg makes its encoder at the first frame, and the capture waits once the
// queue between them is full: with the default 8 frames a 10-s run on 4 busy CPUs grabbed 2
// frames, none for 2.03 s, 5 more, none for 1.23 s, then 30 a second (204 frames); with 128
// (up to 470 MB of 1280x720 frames) three runs paused once, 1.10 to 2.07 s after the second
// frame, and kept up after it but for one 0.1-s gap on 2 busy CPUs.
std::vector<std::string> ffmpeg_command(const fs::path& file, double seconds) {
  static_assert(kAudioTracks == 2, "the two maps of the audio input below");
  const char* display = std::getenv("DISPLAY");
  const std::string rate = bench::fps_text(kFps);
  const std::string size = fmt::format("{}x{}", kWidth, kHeight);
  const std::string keyframe_frames =
      std::to_string(kKeyframeSeconds * kFps.numerator / kFps.denominator);
  // Options beside their values: clang-format would give each its own line.
  // clang-format off
  return {"ffmpeg",             "-hide_banner",
          "-loglevel",          "error",
          "-nostdin",           "-y",
          "-thread_queue_size", "128",
          "-f",                 "x11grab",
          "-framerate",         rate,
          "-video_size",        size,
          "-draw_mouse",        "0",
          "-i",                 display ? display : ":0",
          "-f",                 "pulse",
          "-i",                 "@DEFAULT_MONITOR@",
          "-t",                 std::to_string(seconds),
          "-map",               "0:v",
          "-map",               "1:a",
          "-map",               "1:a",
          "-c:v",               "libsvtav1",
          "-preset",            std::to_string(kSvtAv1Preset),
          "-crf",               std::to_string(kQuality),
          "-g",                 keyframe_frames,
          "-pix_fmt",           "yuv420p",
          "-c:a",               "aac",
          "-b:a",               fmt::format("{}k", kAudioKbps),
          "-ar",                "48000",
          "-ac",                "2",
          file.string()};
  // clang-format on
}

// What a run of the bench asks: the same of every case, but for --recorder-fps.
struct Plan {
  int runs = 3;
  double seconds = 10;
  bool show = false;
  tt::fps_setting::Value recorder_fps = kFps;
};

const char* case_label(Case c) {
  return c == Case::Recorder     ? "(1) recorder through its controller"
         : c == Case::BareLibobs ? "(2) bare libobs, same pipeline     "
                                 : "(3) ffmpeg x11grab + libsvtav1 p12 ";
}

std::string command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
  return line;
}

// Runs one case in a process of its own and reads its figures and its file, which must hold
// the work asked.
Measured run_case(Case which, const fs::path& dir, int run, const Plan& plan) {
  const fs::path file = dir / fmt::format("{}-{}.mkv", case_arg(which), run);
  const fs::path result = dir / fmt::format("{}-{}.result", case_arg(which), run);
  const fs::path log = dir / fmt::format("{}-{}.log", case_arg(which), run);
  // Only the first run shows the configuration: it is the same every run.
  const bool show = plan.show && run == 1;
  std::vector<std::string> args;
  if (which == Case::Ffmpeg) {
    args = ffmpeg_command(file, plan.seconds);
    if (show) std::fprintf(stderr, "== ffmpeg\n  %s\n", command_line(args).c_str());
  } else {
    const auto fps = which == Case::Recorder ? plan.recorder_fps : kFps;
    args = {"/proc/self/exe",
            "--case",
            case_arg(which),
            file.string(),
            std::to_string(plan.seconds),
            bench::fps_text(fps),
            result.string()};
    if (show) args.push_back("--show-config");
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    // --show-config goes to the bench's own standard error.
    if (fd >= 0 && !show) ::dup2(fd, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(fmt::format("the {} case failed (exit status {}); see {}", case_arg(which), status,
                     log.string()));
  }
  Measured m;
  m.total_cpu = cpu_seconds(usage);
  if (which == Case::Ffmpeg) {
    m.window_cpu = m.total_cpu;
    m.wall = elapsed.count();
  } else {
    std::ifstream(result) >> m.window_cpu >> m.wall;
  }
  const auto recorded = bench::recorded_as_asked(work_of(plan.seconds), file);
  if (!recorded) {
    m.difference = recorded.error().to_string();
    return m;
  }
  m.recorded = recorded->seconds;
  m.frames = recorded->steady.frames;
  m.start_hole = recorded->steady.start_hole;
  return m;
}

int parent_main(const Plan& plan) {
  if (!std::getenv("DISPLAY")) fail("no DISPLAY: run it inside scripts/with-display.sh");
  std::string dir_text = (fs::temp_directory_path() / "tolvar-cpu-bench.XXXXXX").string();
  if (!mkdtemp(dir_text.data())) fail("mkdtemp failed");
  const fs::path dir = dir_text;
  std::printf(
      "monitor %ux%u at %s fps, SVT-AV1 preset %d + AAC into .mkv, %.0f s per recording, %d "
      "runs of each case (interleaved), medians (lowest to highest); every file checked for "
      "the work asked\n",
      kWidth, kHeight, bench::fps_text(kFps).c_str(), kSvtAv1Preset, plan.seconds, plan.runs);
  if (plan.recorder_fps != kFps) {
    std::printf("case (1) told to record at %s fps (--recorder-fps): its file must be refused\n",
                bench::fps_text(plan.recorder_fps).c_str());
  }
  std::fflush(stdout);
  std::vector<Measured> measured[3];
  for (int run = 1; run <= plan.runs; ++run) {
    // Every case of the run before the verdict, so that it names each that differs.
    std::string differences;
    for (Case which : kCases) {
      const Measured m = run_case(which, dir, run, plan);
      measured[static_cast<int>(which)].push_back(m);
      if (m.difference) {
        differences += fmt::format("\n  run {} {}: {}", run, case_label(which), *m.difference);
        continue;
      }
      std::printf(
          "  run %d %s: %.2f s recorded, %lld frames after a pause of %.2f s at the start "
          "(%.2f s wall), CPU %.2f s in the recording window, %.2f s in all\n",
          run, case_label(which), m.recorded, static_cast<long long>(m.frames), m.start_hole,
          m.wall, m.window_cpu, m.total_cpu);
      std::fflush(stdout);
    }
    if (!differences.empty()) {
      fail(bench::refusal(dir, differences));
    }
  }
  std::vector<double> window[3];
  std::vector<double> whole[3];
  for (Case which : kCases) {
    const int c = static_cast<int>(which);
    for (const auto& m : measured[c]) {
      window[c].push_back(m.window_cpu / m.recorded);
      whole[c].push_back(m.total_cpu / m.recorded);
    }
  }
  // The ratios run by run: the cases of one run met the same load.
  auto ratios = [&](const std::vector<double>(&of)[3], int a, int b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < of[a].size(); ++i) r.push_back(of[a][i] / of[b][i]);
    return r;
  };
  std::printf("CPU seconds per recorded second (recording window; whole process):\n");
  for (Case which : kCases) {
    const int c = static_cast<int>(which);
    std::printf("  %s  %s%s; %s\n", case_label(which), bench::spread(window[c]).c_str(),
                which == Case::Ffmpeg ? " (whole run)" : "", bench::spread(whole[c]).c_str());
  }
  const double own = bench::median(window[0]) / bench::median(window[1]);
  std::printf(
      "ratio (1)/(2): %.3f of the medians; run by run %s (whole process %.3f); target at "
      "most 1.15: %s\n",
      own, bench::spread(ratios(window, 0, 1)).c_str(),
      bench::median(whole[0]) / bench::median(whole[1]), own <= 1.15 ? "met" : "missed");
  std::printf(
      "ratio (1)/(3): %.3f of the medians; run by run %s (whole process %.3f); reported "
      "only\n",
      bench::median(window[0]) / bench::median(window[2]),
      bench::spread(ratios(window, 0, 2)).c_str(),
      bench::median(whole[0]) / bench::median(whole[2]));
  fs::remove_all(dir);
  return 0;
}

constexpr const char* kUsage =
    "usage: recording_cpu_bench [--runs N] [--seconds S] [--show-config] [--recorder-fps N[/D]]";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Plan plan;
  plan.show = std::ranges::find(args, "--show-config") != args.end();
  std::erase(args, "--show-config");
  if (args.size() == 6 && args[0] == "--case") {
    const fs::path file = args[2];
    const double seconds = std::stod(args[3]);
    const auto fps = bench::parse_fps(args[4]);
    if (!fps) fail("bad frame rate " + args[4]);
    if (args[1] == "recorder") {
      run_recorder(file, seconds, *fps, args[5], plan.show);
    } else {
      run_bare_libobs(file, seconds, *fps, args[5], plan.show);
    }
    return 0;
  }
  if (args.size() % 2) fail(kUsage);
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--runs") {
      plan.runs = std::max(1, std::atoi(args[i + 1].c_str()));
    } else if (args[i] == "--seconds") {
      plan.seconds = std::max(1.0, std::atof(args[i + 1].c_str()));
    } else if (args[i] == "--recorder-fps") {
      const auto fps = bench::parse_fps(args[i + 1]);
      if (!fps) fail(kUsage);
      plan.recorder_fps = *fps;
    } else {
      fail(kUsage);
    }
  }
  return parent_main(plan);
}
