// Recordings driven through the controller with libobs started for real inside the display
// harness (Xvfb 1280x720, openbox, PulseAudio with a null sink, xclock, no GPU). Each
// recording is checked with ffprobe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "lumbra/context.h"
#include "lumbra/runtime.h"
#include "platform/capture_types.h"
#include "platform/platform.h"
#include "platform/tmpfs_test_mount.h"
#include "recorder/controller.h"
#include "recorder/testing/media_probe.h"
#include "support/test_folder.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

tt::RecordingIdentity id(std::string value) {
  return tt::RecordingIdentity{std::move(value)};
}

// The processes that run a file output's muxer under `parent`: the shell libobs starts and
// the muxer under it (both hold the pipe libobs writes into), or none.
std::vector<pid_t> find_muxer(pid_t parent) {
  auto stat_of = [](const std::filesystem::path& proc) -> std::pair<std::string, pid_t> {
    std::ifstream stat(proc / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {"", 0};
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return {text.substr(open + 1, close - open - 1), ppid};
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    auto [name, ppid] = stat_of(entry.path());
    if (name != "obs-ffmpeg-mux") continue;
    const pid_t muxer = static_cast<pid_t>(std::stoi(pid_text));
    if (ppid == parent) return {muxer};
    if (stat_of(std::filesystem::path("/proc") / std::to_string(ppid)).second == parent) {
      return {ppid, muxer};
    }
  }
  return {};
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = testing::recording_dir("controller-obs-config");
    auto controller = RecorderController::spawn(config);
    ASSERT_TRUE(controller) << controller.error().to_string();
    controller_ = std::move(*controller);
    events_.emplace(controller_->event_receiver());
    dir_ = testing::recording_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    if (controller_) {
      EXPECT_TRUE(controller_->shutdown());
    }
  }

  // A recording's file against the duration its stop reported. The file runs from the moment
  // the output began capturing to libobs's stop; `duration_ms` from the recording's start to
  // the stop request. Both lie inside the start's and the stop's requests, so on a busy machine
  // the file may be longer by up to the time those took (`answers`), plus a frame and the
  // container's rounding.
  static void expect_duration_against_stop(double file_seconds, std::uint64_t duration_ms,
                                           std::chrono::duration<double> answers) {
    const double reported = static_cast<double>(duration_ms) / 1000.0;
    EXPECT_GE(file_seconds, reported - 0.5);
    EXPECT_LE(file_seconds, reported + answers.count() + 0.5);
  }

  // How long `command`'s request took to be answered, added to `answers`.
  template <class C>
  tt::ResponseBody timed_request(C command, std::chrono::duration<double>& answers) {
    const auto asked = std::chrono::steady_clock::now();
    auto body = request(std::move(command));
    answers += std::chrono::steady_clock::now() - asked;
    return body;
  }

  template <class C>
  tt::ResponseBody request(C command) {
    auto body = controller_->request_blocking(tt::Command{std::move(command)});
    EXPECT_TRUE(body) << body.error().to_string();
    return body ? std::move(*body) : tt::ResponseBody{tt::ResponseBody::Pong{}};
  }

  // The next event, or none within `timeout`. The bounds only find a hang: on a loaded machine
  // (load 35 on 8 CPUs, recordings side by side) a first packet took over 30 s.
  std::optional<tt::EventEnvelope> next_event(std::chrono::milliseconds timeout = 60s) {
    auto envelope = events_->recv_for(timeout);
    if (!envelope) return std::nullopt;
    return std::move(*envelope);
  }

  // Events until one of type E arrives (that one last); fails the test on a time-out.
  template <class E>
  std::vector<tt::EventEnvelope> events_until(std::chrono::milliseconds timeout = 120s) {
    std::vector<tt::EventEnvelope> seen;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto envelope = next_event(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!envelope) break;
      seen.push_back(*envelope);
      if (std::holds_alternative<E>(envelope->event)) return seen;
    }
    std::string kinds;
    for (const auto& envelope : seen) kinds += "\n  " + tt::json::debug_text(envelope.event);
    ADD_FAILURE() << "event did not arrive; came meanwhile:" << kinds;
    return seen;
  }

  tt::RecorderSnapshot state_of(const tt::ResponseBody& body) {
    auto* state = std::get_if<tt::ResponseBody::RecorderState>(&body.value);
    EXPECT_NE(state, nullptr) << "not a recorder_state body";
    return state ? state->snapshot : tt::RecorderSnapshot{};
  }

  tt::RecordingRejection rejection_of(const tt::ResponseBody& body) {
    auto* rejected = std::get_if<tt::ResponseBody::RecordingRejected>(&body.value);
    EXPECT_NE(rejected, nullptr) << "not a recording_rejected body";
    return rejected ? rejected->rejection : tt::RecordingRejection{};
  }

  void prepare(const tt::RecorderSettings& settings) {
    auto body = request(tt::Command::PrepareScene{settings});
    ASSERT_TRUE(std::holds_alternative<tt::ResponseBody::ScenePrepared>(body.value))
        << tt::json::debug_text(body);
    return;
    ASSERT_TRUE(std::holds_alternative<tt::ResponseBody::ScenePrepared>(body.value));
  }

  std::unique_ptr<RecorderController> controller_;
  std::optional<support::BroadcastReceiver<tt::EventEnvelope>> events_;
  std::filesystem::path dir_;
};

TEST_F(RecordingTest, MonitorRecordingPublishesItsEventsInOrderAndWritesTheFile) {
  const auto file = dir_ / "monitor.mkv";
  auto prepared = request(tt::Command::PrepareScene{testing::monitor_recording(file)});
  const auto* scene = std::get_if<tt::ResponseBody::ScenePrepared>(&prepared.value);
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->prepared.output_width, 1280u);
  ASSERT_EQ(scene->prepared.status.sources.size(), 2u);

  std::chrono::duration<double> answers{0};
  // The start is stamped once the output has started, and a fast encoder's first packet can
  // come before that stamp: the packet is only bound to come after the request was sent.
  const auto asked_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto started = state_of(timed_request(tt::Command::StartRecording{id("rec-1")}, answers));
  auto* active = std::get_if<tt::ActiveRecordingSnapshot>(&started.activity);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->phase, tt::RecordingPhase::Capturing);
  EXPECT_EQ(active->output_path, "file:" + file.string());

  auto first = events_until<tt::recorder_event::RecordingFirstPacket>();
  ASSERT_GE(first.size(), 2u);
  const auto& begun = std::get<tt::recorder_event::RecordingStarted>(first.front().event);
  EXPECT_EQ(begun.recording, id("rec-1"));
  const auto& packet = std::get<tt::recorder_event::RecordingFirstPacket>(first.back().event);
  EXPECT_EQ(packet.packet.kind, tt::PacketKind::Video);
  EXPECT_TRUE(packet.packet.keyframe);
  EXPECT_FALSE(packet.packet_time.has_value());
  EXPECT_GE(packet.first_packet_at_unix_ms, static_cast<std::uint64_t>(asked_at));
  EXPECT_GE(begun.started_at_unix_ms, static_cast<std::uint64_t>(asked_at));

  auto stats = events_until<tt::recorder_event::RecordingStats>(60s);
  const auto& first_stats = std::get<tt::recorder_event::RecordingStats>(stats.back().event);
  EXPECT_GT(first_stats.stats.output_total_frames, 0u);

  auto stopping = state_of(timed_request(tt::Command::StopRecording{id("rec-1")}, answers));
  auto* draining = std::get_if<tt::ActiveRecordingSnapshot>(&stopping.activity);
  ASSERT_NE(draining, nullptr);
  EXPECT_EQ(draining->phase, tt::RecordingPhase::Draining);

  auto rest = events_until<tt::recorder_event::RecordingStopped>();
  const auto& stopped = std::get<tt::recorder_event::RecordingStopped>(rest.back().event);
  EXPECT_FALSE(stopped.forced);
  // The revisions count every event without gaps.
  std::uint64_t expected = first.front().revision.value;
  for (const auto* batch : {&first, &stats, &rest}) {
    for (const auto& envelope : *batch) EXPECT_EQ(envelope.revision.value, expected++);
  }
  // Final statistics come with the completion, at least as large as the earlier ones.
  auto final_stats = std::find_if(rest.rbegin(), rest.rend(), [](const auto& e) {
    return std::holds_alternative<tt::recorder_event::RecordingStats>(e.event);
  });
  ASSERT_NE(final_stats, rest.rend());
  EXPECT_GE(
      std::get<tt::recorder_event::RecordingStats>(final_stats->event).stats.output_total_frames,
      first_stats.stats.output_total_frames);

  auto after = state_of(request(tt::Command::GetRecorderSnapshot{}));
  EXPECT_TRUE(std::holds_alternative<tt::recorder_activity::Configured>(after.activity));
  ASSERT_TRUE(after.last_completed);
  EXPECT_TRUE(
      std::holds_alternative<tt::recording_completion::Stopped>(after.last_completed->completion));
  EXPECT_EQ(after.last_completed->first_packet_at_unix_ms, packet.first_packet_at_unix_ms);

  auto media = testing::probe_media(file);
  ASSERT_EQ(media.count("video"), 1u);
  EXPECT_EQ(media.count("audio"), 2u);
  EXPECT_EQ(media.streams[0].codec_name, "av1");
  EXPECT_EQ(media.streams[0].width, 1280);
  expect_duration_against_stop(media.duration_seconds, stopped.duration_ms, answers);
}

TEST_F(RecordingTest, RecordingIdsDecideWhetherACommandActsAgain) {
  prepare(testing::monitor_recording(dir_ / "ids.mkv"));
  state_of(request(tt::Command::StartRecording{id("a")}));
  auto repeated = state_of(request(tt::Command::StartRecording{id("a")}));
  EXPECT_TRUE(std::holds_alternative<tt::ActiveRecordingSnapshot>(repeated.activity));
  auto other = rejection_of(request(tt::Command::StartRecording{id("b")}));
  EXPECT_EQ(std::get<tt::RecordingRejection::RecordingActive>(other.value).active, id("a"));
  auto early = rejection_of(request(tt::Command::ForceStopRecording{id("a")}));
  EXPECT_TRUE(std::holds_alternative<tt::RecordingRejection::NotDraining>(early.value));
  auto busy =
      rejection_of(request(tt::Command::PrepareScene{testing::monitor_recording(dir_ / "x.mkv")}));
  EXPECT_TRUE(std::holds_alternative<tt::RecordingRejection::RecordingActive>(busy.value));

  std::this_thread::sleep_for(1s);
  state_of(request(tt::Command::StopRecording{id("a")}));
  // The force-stop races the drain: it either finds the recording draining and forces it, or
  // finds it completed and answers its state without acting. Either way the completion says
  // which one happened. A forced one may fail: libobs cuts the file, and measured here a
  // matroska file cut a second in holds no cluster yet.
  auto forced = state_of(request(tt::Command::ForceStopRecording{id("a")}));
  auto* draining = std::get_if<tt::ActiveRecordingSnapshot>(&forced.activity);
  std::optional<tt::CompletedRecordingSnapshot> completed;
  while (!completed) {
    auto envelope = next_event();
    ASSERT_TRUE(envelope) << "no completion";
    if (std::holds_alternative<tt::recorder_event::RecordingStopped>(envelope->event) ||
        std::holds_alternative<tt::recorder_event::EncoderError>(envelope->event)) {
      completed = state_of(request(tt::Command::GetRecorderSnapshot{})).last_completed;
      ASSERT_TRUE(completed);
    }
  }
  EXPECT_EQ(completed->recording, id("a"));
  const auto* stopped = std::get_if<tt::recording_completion::Stopped>(&completed->completion);
  const auto* failed = std::get_if<tt::recording_completion::Failed>(&completed->completion);
  if (draining != nullptr) {
    EXPECT_EQ(draining->phase, tt::RecordingPhase::Draining);
    EXPECT_EQ(draining->recording, id("a"));
    EXPECT_TRUE(stopped != nullptr ? stopped->forced : failed->forced);
  } else {
    ASSERT_TRUE(forced.last_completed);
    EXPECT_EQ(forced.last_completed->recording, id("a"));
    ASSERT_NE(stopped, nullptr);
    EXPECT_FALSE(stopped->forced);
  }

  auto again = state_of(request(tt::Command::StopRecording{id("a")}));
  ASSERT_TRUE(again.last_completed);
  auto restarted = state_of(request(tt::Command::StartRecording{id("a")}));
  EXPECT_TRUE(std::holds_alternative<tt::recorder_activity::Configured>(restarted.activity));
  auto unprepared = rejection_of(request(tt::Command::StartRecording{id("c")}));
  EXPECT_TRUE(std::holds_alternative<tt::RecordingRejection::NotPrepared>(unprepared.value));
  auto unknown = rejection_of(request(tt::Command::StopRecording{id("zzz")}));
  EXPECT_TRUE(std::holds_alternative<tt::RecordingRejection::UnknownRecording>(unknown.value));
}

TEST_F(RecordingTest, ShutdownDuringARecordingAnswersAfterTheDrainWithACompleteFile) {
  const auto file = dir_ / "shutdown.mkv";
  prepare(testing::monitor_recording(file));
  std::chrono::duration<double> answers{0};
  state_of(timed_request(tt::Command::StartRecording{id("s")}, answers));
  // A statistics tick in: the file has more than its start to hold, however slowly a busy
  // machine encodes.
  events_until<tt::recorder_event::RecordingStats>();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(controller_->shutdown());
  answers += std::chrono::steady_clock::now() - asked;
  controller_.reset();
  auto rest = events_until<tt::recorder_event::RecordingStopped>(5s);
  ASSERT_FALSE(rest.empty());
  const auto& stopped = std::get<tt::recorder_event::RecordingStopped>(rest.back().event);
  EXPECT_FALSE(stopped.forced);
  // Complete: the file holds what was captured up to the shutdown, not only its start.
  auto media = testing::probe_media(file);
  EXPECT_EQ(media.count("video"), 1u);
  expect_duration_against_stop(media.duration_seconds, stopped.duration_ms, answers);
}

TEST_F(RecordingTest, AnOutputThatStopsByItselfCompletesAsFailedAndTheRecorderRecordsAgain) {
  prepare(testing::monitor_recording(dir_ / "broken.mkv"));
  state_of(request(tt::Command::StartRecording{id("broken")}));
  events_until<tt::recorder_event::RecordingFirstPacket>();
  auto muxer = find_muxer(getpid());
  ASSERT_FALSE(muxer.empty());
  ASSERT_EQ(kill(muxer.back(), SIGKILL), 0);

  // Seen by the recorder's watch on the muxer, not after libobs's own half minute.
  auto events = events_until<tt::recorder_event::EncoderError>(20s);
  const auto& error = std::get<tt::recorder_event::EncoderError>(events.back().event);
  EXPECT_EQ(error.recording, id("broken"));
  EXPECT_EQ(error.message, "the muxer process exited with status 137");
  auto snapshot = state_of(request(tt::Command::StopRecording{id("broken")}));
  ASSERT_TRUE(snapshot.last_completed);
  const auto* failed =
      std::get_if<tt::recording_completion::Failed>(&snapshot.last_completed->completion);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, error.message);

  const auto file = dir_ / "after.mkv";
  prepare(testing::monitor_recording(file));
  state_of(request(tt::Command::StartRecording{id("after")}));
  events_until<tt::recorder_event::RecordingFirstPacket>();
  state_of(request(tt::Command::StopRecording{id("after")}));
  events_until<tt::recorder_event::RecordingStopped>();
  EXPECT_EQ(testing::probe_media(file).count("video"), 1u);
}

TEST_F(RecordingTest, AFileSystemThatFillsUpEndsTheRecordingAsFailedAndTheRecorderRecordsAgain) {
  // A 64 KiB tmpfs: the harness's screen fills it within about twenty seconds.
  const platform::testing::TmpfsMount mount(dir_ / "small-disk", "64k");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const auto& small_disk = mount.dir();
  // MP4, whose muxer goes on running after its writes fail (measured: a Matroska muxer
  // sometimes exits instead, and libobs then stops the output with a code of its own).
  auto settings = testing::monitor_recording(small_disk / "full.mp4");
  settings.output = tt::output_settings::File{small_disk / "full.mp4", tt::RecordingFormat::Mp4};
  prepare(settings);
  state_of(request(tt::Command::StartRecording{id("full")}));

  auto events = events_until<tt::recorder_event::EncoderError>(90s);
  const auto& error = std::get<tt::recorder_event::EncoderError>(events.back().event);
  EXPECT_EQ(error.recording, id("full"));
  EXPECT_EQ(error.message, "output stopped with error: No Space");
  auto snapshot = state_of(request(tt::Command::StopRecording{id("full")}));
  EXPECT_TRUE(std::holds_alternative<tt::recorder_activity::Configured>(snapshot.activity));
  ASSERT_TRUE(snapshot.last_completed);
  const auto* failed =
      std::get_if<tt::recording_completion::Failed>(&snapshot.last_completed->completion);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, error.message);
  // The output was stopped in libobs, not abandoned: its muxer process is gone.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!find_muxer(getpid()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(find_muxer(getpid()).empty());

  const auto file = dir_ / "after.mkv";
  prepare(testing::monitor_recording(file));
  state_of(request(tt::Command::StartRecording{id("after")}));
  events_until<tt::recorder_event::RecordingFirstPacket>();
  state_of(request(tt::Command::StopRecording{id("after")}));
  auto rest = events_until<tt::recorder_event::RecordingStopped>();
  EXPECT_FALSE(std::get<tt::recorder_event::RecordingStopped>(rest.back().event).forced);
  EXPECT_EQ(testing::probe_media(file).count("video"), 1u);
}

TEST_F(RecordingTest, AnUnwritablePathFailsTheStartAndThePreparedSceneStaysUsable) {
  // A folder that does not exist yet: the start is refused before libobs is involved.
  const auto later = dir_ / "later";
  const auto file = later / "fine.mkv";
  prepare(testing::monitor_recording(file));
  auto refused = request(tt::Command::StartRecording{id("nowhere")});
  auto* error = std::get_if<tt::ResponseBody::Error>(&refused.value);
  ASSERT_NE(error, nullptr);
  EXPECT_THAT(error->message, HasSubstr("failed to start recording output"));
  auto after = state_of(request(tt::Command::GetRecorderSnapshot{}));
  EXPECT_TRUE(std::holds_alternative<tt::recorder_activity::Configured>(after.activity));
  EXPECT_FALSE(std::filesystem::exists(later));
  // The scene prepared before is the one that records, once its folder exists.
  std::filesystem::create_directory(later);
  state_of(request(tt::Command::StartRecording{id("fine")}));
  events_until<tt::recorder_event::RecordingFirstPacket>();
  state_of(request(tt::Command::StopRecording{id("fine")}));
  events_until<tt::recorder_event::RecordingStopped>();
  EXPECT_EQ(testing::probe_media(file).count("video"), 1u);
}

TEST_F(RecordingTest, AWindowTargetMatchedByExeRecordsThatWindow) {
  auto settings = testing::monitor_recording(dir_ / "window.mkv", 0);
  tt::WindowSourceSettings window;
  window.source_name = "clock";
  window.window = tt::WindowTarget{"", "", "xclock"};
  window.priority = tt::WindowPriority::Exe;
  settings.target = window;
  settings.video.base_resolution = tt::resolution_setting::Source{};
  settings.video.output_resolution = tt::resolution_setting::Source{};
  auto body = request(tt::Command::PrepareScene{settings});
  const auto* scene = std::get_if<tt::ResponseBody::ScenePrepared>(&body.value);
  ASSERT_NE(scene, nullptr) << tt::json::debug_text(body);
  const auto& target = scene->prepared.status.sources.at(0);
  EXPECT_EQ(target.kind, platform::capture_type(platform::CaptureKind::Window).linux_type);
  state_of(request(tt::Command::StartRecording{id("w")}));
  events_until<tt::recorder_event::RecordingFirstPacket>();
  state_of(request(tt::Command::StopRecording{id("w")}));
  events_until<tt::recorder_event::RecordingStopped>();
  auto media = testing::probe_media(dir_ / "window.mkv");
  ASSERT_EQ(media.count("video"), 1u);
  EXPECT_EQ(media.count("audio"), 1u);
}

TEST_F(RecordingTest, FramesAndSceneStatusAnswerThroughTheController) {
  auto frame =
      request(tt::Command::CaptureFrame{{tt::FrameFormat::Rgba, tt::CaptureScale{32, 18}, 5000}});
  const auto* captured = std::get_if<tt::ResponseBody::Frame>(&frame.value);
  ASSERT_NE(captured, nullptr);
  EXPECT_EQ(captured->frame.format, tt::FrameFormat::Rgba);
  EXPECT_EQ(captured->frame.width, 32u);

  auto unprepared = rejection_of(request(tt::Command::GetSceneStatus{}));
  EXPECT_TRUE(std::holds_alternative<tt::RecordingRejection::NotPrepared>(unprepared.value));
  prepare(testing::monitor_recording(dir_ / "status.mkv", 2));
  auto status = request(tt::Command::GetSceneStatus{});
  const auto* scene = std::get_if<tt::ResponseBody::SceneStatus>(&status.value);
  ASSERT_NE(scene, nullptr);
  ASSERT_EQ(scene->status.sources.size(), 3u);
  EXPECT_EQ(scene->status.sources[0].role, tt::SourceRole::Target);
  EXPECT_EQ(scene->status.sources[2].role, tt::SourceRole::Audio);
}

// The recorder with a call bound of 20 s (past the slowest call seen under load: about 3 s, over
// 10 s beside other processes' real-time encoder threads), the OBS thread's runtime kept by the
// test so that it can hold that thread inside a closure, as a libobs call that wedges it would.
class LibobsStoppedAnsweringTest : public RecordingTest {
 protected:
  void SetUp() override {
    auto config = testing::recording_dir("controller-obs-config");
    std::shared_ptr<platform::Platform> linux_platform = platform::make_linux_platform();
    auto controller = RecorderController::spawn(
        linux_platform, [this, config, linux_platform](const InitialVideoConfig& video,
                                                       platform::PlatformProbe probe) {
          LibobsAnswerWatch watch{20s, [notices = notices_] { ++*notices; }};
          auto built = build_recorder(video, std::move(probe), config, linux_platform, watch);
          if (built) runtime_ = (*built)->backend().obs_context()->runtime();
          return built;
        });
    ASSERT_TRUE(controller) << controller.error().to_string();
    controller_ = std::move(*controller);
    events_.emplace(controller_->event_receiver());
    dir_ = testing::recording_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // libobs cannot be shut down once it stopped answering: the references that timed out are
  // kept and the recording's outputs may still be active, and a shut-down under them crashed
  // in libobs's task thread (obs_source_release) every time. The recorder ends its process
  // there without joining anything; so does this test, with its verdict (ctest runs each
  // case in a process of its own).
  void TearDown() override {
    release_.set_value();
    support::testing::end_test_folder();
    std::fflush(nullptr);
    std::_Exit(HasFailure() ? 1 : 0);
  }

  void hold_obs_thread() {
    ASSERT_TRUE(lumbra::run_on_obs_thread_detached(*runtime_, [held = held_] { held.wait(); }));
  }
  tt::ResponseBody::Error error_of(const tt::ResponseBody& body) {
    const auto* error = std::get_if<tt::ResponseBody::Error>(&body.value);
    EXPECT_NE(error, nullptr) << tt::json::debug_text(body);
    return error ? *error : tt::ResponseBody::Error{};
  }

  std::shared_ptr<std::atomic<int>> notices_ = std::make_shared<std::atomic<int>>(0);
  std::optional<lumbra::ObsRuntime> runtime_;  // set on the worker thread during spawn
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
};

TEST_F(LibobsStoppedAnsweringTest, ARequestGetsInternalAndTheRecordingFailsWithItsFileKept) {
  const auto file = dir_ / "wedged.mkv";
  prepare(testing::monitor_recording(file));
  auto started = request(tt::Command::StartRecording{id("r1")});
  ASSERT_TRUE(std::holds_alternative<tt::ResponseBody::RecorderState>(started.value))
      << tt::json::debug_text(started);
  events_until<tt::recorder_event::RecordingFirstPacket>(60s);
  hold_obs_thread();

  const std::string stopped = "libobs stopped answering within 20 s";
  auto error = error_of(request(tt::Command::GetSceneStatus{}));
  EXPECT_EQ(error.message, stopped);
  EXPECT_EQ(error.code, tt::ErrorCode::Internal);
  auto seen = events_until<tt::recorder_event::EncoderError>();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::get<tt::recorder_event::EncoderError>(seen.back().event),
            (tt::recorder_event::EncoderError{id("r1"), stopped}));
  EXPECT_EQ(notices_->load(), 1);

  // Every later request that needs libobs fails at once, the same way.
  EXPECT_EQ(error_of(request(tt::Command::PrepareScene{testing::monitor_recording(file)})).message,
            stopped);
  // The muxer may not have flushed anything yet: what matters is that the file stays.
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace recorder
