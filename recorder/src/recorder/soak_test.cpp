// Soak: many prepare/record/stop cycles in one controller, as a long-lived `serve` runs them.
// Disabled in the default run (several minutes); scripts/soak.sh runs them inside the display
// harness.
#include <gtest/gtest.h>
#include <obs/obs.h>
#include <obs/util/bmem.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "recorder/controller.h"
#include "recorder/testing/media_probe.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using namespace std::chrono_literals;

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Reads events until one of type E; fails on an `encoder_error` or after a minute of silence.
template <class E>
void wait_for(support::BroadcastReceiver<tt::EventEnvelope>& events, int cycle) {
  for (;;) {
    auto envelope = events.recv_for(60s);
    ASSERT_TRUE(envelope || envelope.error().status == support::BroadcastStatus::Lagged)
        << "cycle " << cycle << ": no event within a minute";
    if (!envelope) continue;
    if (const auto* failed = std::get_if<tt::recorder_event::EncoderError>(&envelope->event)) {
      FAIL() << "cycle " << cycle << ": " << failed->message;
    }
    if (std::holds_alternative<E>(envelope->event)) return;
  }
}

TEST(Soak, DISABLED_FiftyRecordingsKeepTheResidentMemoryFlatAndLeakNothing) {
  auto dir = testing::recording_dir("soak");
  auto controller = RecorderController::spawn(dir / "obs-config");
  ASSERT_TRUE(controller) << controller.error().to_string();
  auto events = (*controller)->event_receiver();
  std::uint64_t after_fifth = 0;
  for (int cycle = 1; cycle <= 50; ++cycle) {
    const auto file = dir / ("cycle-" + std::to_string(cycle % 2) + ".mkv");
    auto prepared = (*controller)->prepare_scene(testing::monitor_recording(file));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    const tt::RecordingIdentity id{"soak-" + std::to_string(cycle)};
    ASSERT_TRUE((*controller)->request_blocking(tt::Command{tt::Command::StartRecording{id}}));
    // Stopped once it holds video, not after a fixed while that a busy machine may spend
    // before its first packet.
    ASSERT_NO_FATAL_FAILURE(wait_for<tt::recorder_event::RecordingFirstPacket>(events, cycle));
    ASSERT_TRUE((*controller)->request_blocking(tt::Command{tt::Command::StopRecording{id}}));
    ASSERT_NO_FATAL_FAILURE(wait_for<tt::recorder_event::RecordingStopped>(events, cycle));
    if (cycle == 5) after_fifth = resident_bytes();
  }
  const std::uint64_t after_last = resident_bytes();
  std::cerr << "resident after cycle 5: " << after_fifth << ", after cycle 50: " << after_last
            << "\n";
  EXPECT_LE(after_last, after_fifth + after_fifth / 10);
  ASSERT_TRUE((*controller)->shutdown());
  controller->reset();
  EXPECT_EQ(bnum_allocs(), 0);
}

// A client that prepares the next recording the moment it reads `recording_stopped` must
// find libobs's video free: the completion goes out only once libobs has let go of the
// stopped output (libobs 29 refused such a preparation now and then, once in fifty cycles).
TEST(Soak, DISABLED_APreparationSentOnTheStoppedEventSucceedsTwoHundredTimes) {
  auto dir = testing::recording_dir("stop-then-prepare");
  auto controller = RecorderController::spawn(dir / "obs-config");
  ASSERT_TRUE(controller) << controller.error().to_string();
  auto events = (*controller)->event_receiver();
  const auto file = dir / "cycle.mkv";
  auto prepared = (*controller)->prepare_scene(testing::monitor_recording(file));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  for (int cycle = 1; cycle <= 200; ++cycle) {
    const tt::RecordingIdentity id{"cycle-" + std::to_string(cycle)};
    ASSERT_TRUE((*controller)->request_blocking(tt::Command{tt::Command::StartRecording{id}}));
    ASSERT_NO_FATAL_FAILURE(wait_for<tt::recorder_event::RecordingFirstPacket>(events, cycle));
    ASSERT_TRUE((*controller)->request_blocking(tt::Command{tt::Command::StopRecording{id}}));
    ASSERT_NO_FATAL_FAILURE(wait_for<tt::recorder_event::RecordingStopped>(events, cycle));
    // What a video reset asks of libobs, read on receipt (two atomic counters, safe to read
    // off the OBS thread): no encoder holds the video any more.
    ASSERT_FALSE(obs_video_active()) << "cycle " << cycle << ": libobs still holds its video";
    prepared = (*controller)->prepare_scene(testing::monitor_recording(file));
    ASSERT_TRUE(prepared) << "cycle " << cycle << ": " << prepared.error().to_string();
  }
  ASSERT_TRUE((*controller)->shutdown());
}

}  // namespace
}  // namespace recorder
