// Soak: many prepare/record/stop cycles in one controller, as a long-lived `serve` runs them.
// Disabled in the default run (about two minutes); scripts/soak.sh runs it inside the display
// harness.
#include <gtest/gtest.h>
#include <obs/util/bmem.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE((*controller)->request_blocking(tt::Command{tt::Command::StopRecording{id}}));
    for (;;) {
      auto envelope = events.recv_for(60s);
      ASSERT_TRUE(envelope || envelope.error().status == support::BroadcastStatus::Lagged);
      if (envelope &&
          (std::holds_alternative<tt::recorder_event::RecordingStopped>(envelope->event) ||
           std::holds_alternative<tt::recorder_event::EncoderError>(envelope->event))) {
        ASSERT_TRUE(std::holds_alternative<tt::recorder_event::RecordingStopped>(envelope->event));
        break;
      }
    }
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

}  // namespace
}  // namespace recorder
