// The stop watch over plain broadcast channels standing in for an output's signals.
#include "recorder/stop_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace recorder {
namespace {

using lumbra::ObsOutputStopCode;
using namespace std::chrono_literals;

struct Signals {
  std::optional<support::BroadcastSender<ObsOutputStopCode>> stop =
      support::broadcast<ObsOutputStopCode>(2);
  std::optional<support::BroadcastSender<lumbra::SignalEmpty>> deactivate =
      support::broadcast<lumbra::SignalEmpty>(2);
  StopSignalReceiver stop_rx = stop->subscribe();
  DeactivateSignalReceiver deactivate_rx = deactivate->subscribe();
};

struct WatchCase {
  const char* name;
  std::vector<ObsOutputStopCode> codes;  // sent on "stop" in order
  bool close_stop = false;
  bool deactivate = false;
  bool close_deactivate = false;
  StopOutcome expected;
};

class StopWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(StopWatchTest, OutcomeFollowsTheSignalsTheOutputRaised) {
  const auto& c = GetParam();
  Signals signals;
  for (auto code : c.codes) signals.stop->send(code);
  if (c.close_stop) signals.stop.reset();
  if (c.deactivate) signals.deactivate->send(lumbra::SignalEmpty{});
  if (c.close_deactivate) signals.deactivate.reset();
  EXPECT_EQ(wait_for_output_stop(signals.stop_rx, signals.deactivate_rx), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopWatchTest,
    ::testing::Values(
        WatchCase{"CleanStop", {ObsOutputStopCode::Success}, false, true, false, StopOutcome{}},
        WatchCase{"CleanStopDeactivateChannelClosed",
                  {ObsOutputStopCode::Success},
                  false,
                  false,
                  true,
                  StopOutcome{}},
        WatchCase{"NoSpace",
                  {ObsOutputStopCode::NoSpace},
                  false,
                  true,
                  false,
                  StopOutcome(std::unexpected(std::string("output stopped with error: No Space")))},
        // No deactivation after a failure: the outcome comes after a short grace period.
        WatchCase{
            "EncodeError",
            {ObsOutputStopCode::EncodeError},
            false,
            false,
            false,
            StopOutcome(std::unexpected(std::string("output stopped with error: Encode Error")))},
        // libobs 29 raises "stop" again when the output is released: the first one counts.
        WatchCase{"SecondStopIgnored",
                  {ObsOutputStopCode::BadPath, ObsOutputStopCode::Success},
                  false,
                  true,
                  false,
                  StopOutcome(std::unexpected(std::string("output stopped with error: Bad Path")))},
        // Three codes into a channel of two: the first is overwritten and reported as lag.
        WatchCase{
            "LagIsWaitedPast",
            {ObsOutputStopCode::Success, ObsOutputStopCode::Error, ObsOutputStopCode::Disconnected},
            false,
            true,
            false,
            StopOutcome(std::unexpected(std::string("output stopped with error: Error")))},
        WatchCase{"StopChannelClosed",
                  {},
                  true,
                  false,
                  false,
                  StopOutcome(std::unexpected(
                      std::string("output stop signal channel closed before stop completed")))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopWatcherThreadTest, DeliversOneOutcomeOnceTheOutputStopped) {
  Signals signals;
  auto outcome = spawn_stop_watcher(std::move(signals.stop_rx), std::move(signals.deactivate_rx));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->recv_for(50ms).error(), support::RecvError::Timeout);

  signals.stop->send(ObsOutputStopCode::Success);
  signals.deactivate->send(lumbra::SignalEmpty{});
  auto received = outcome->recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(received->has_value());
  // The thread has ended and dropped its sender: nothing more comes.
  EXPECT_FALSE(outcome->recv().has_value());
}

}  // namespace
}  // namespace recorder
