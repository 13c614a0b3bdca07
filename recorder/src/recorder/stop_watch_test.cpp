// The stop watch over plain broadcast channels standing in for an output's signals.
#include "recorder/stop_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// libobs has let go of the output at once.
bool released_at_once() {
  return true;
}

class StopWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(StopWatchTest, OutcomeFollowsTheSignalsTheOutputRaised) {
  const auto& c = GetParam();
  Signals signals;
  for (auto code : c.codes) signals.stop->send(code);
  if (c.close_stop) signals.stop.reset();
  if (c.deactivate) signals.deactivate->send(lumbra::SignalEmpty{});
  if (c.close_deactivate) signals.deactivate.reset();
  EXPECT_EQ(wait_for_output_stop(signals.stop_rx, signals.deactivate_rx, released_at_once),
            c.expected);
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

// The watch's outcome, or none while it still waits.
std::optional<StopOutcome> outcome_within(support::Receiver<StopOutcome>& outcome,
                                          std::chrono::milliseconds wait) {
  auto received = outcome.recv_for(wait);
  if (!received) return std::nullopt;
  return std::move(*received);
}

TEST(StopWatcherThreadTest, AfterACleanStopTheOutcomeWaitsForDeactivate) {
  Signals signals;
  auto outcome = spawn_stop_watcher(std::move(signals.stop_rx), std::move(signals.deactivate_rx),
                                    released_at_once);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome_within(*outcome, 50ms), std::nullopt);

  signals.stop->send(ObsOutputStopCode::Success);
  EXPECT_EQ(outcome_within(*outcome, 300ms), std::nullopt) << "no wait for \"deactivate\"";
  signals.deactivate->send(lumbra::SignalEmpty{});
  auto received = outcome_within(*outcome, 20s);
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(received->has_value());
  // The thread has ended and dropped its sender: nothing more comes.
  EXPECT_FALSE(outcome->recv().has_value());
}

TEST(StopWatcherThreadTest, AfterDeactivateTheOutcomeWaitsUntilLibobsLetsGoOfTheOutput) {
  Signals signals;
  // libobs counts the output active until the test says otherwise.
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  auto outcome = spawn_stop_watcher(std::move(signals.stop_rx), std::move(signals.deactivate_rx),
                                    [let_go] { return let_go->load(); });
  ASSERT_TRUE(outcome.has_value());
  signals.stop->send(ObsOutputStopCode::Success);
  signals.deactivate->send(lumbra::SignalEmpty{});
  EXPECT_EQ(outcome_within(*outcome, 300ms), std::nullopt)
      << "reported while libobs still holds the output";
  let_go->store(true);
  auto received = outcome_within(*outcome, 20s);
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(received->has_value());
  // The probe went with the thread, before the outcome was sent.
  EXPECT_EQ(let_go.use_count(), 1);
}

TEST(StopWatcherThreadTest, AFailedStopIsReportedWithinItsGraceWhenLibobsNeverLetsGo) {
  Signals signals;
  auto outcome = spawn_stop_watcher(std::move(signals.stop_rx), std::move(signals.deactivate_rx),
                                    [] { return false; });
  ASSERT_TRUE(outcome.has_value());
  signals.stop->send(ObsOutputStopCode::EncodeError);
  auto received = outcome_within(*outcome, 30s);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received,
            StopOutcome(std::unexpected(std::string("output stopped with error: Encode Error"))));
}

}  // namespace
}  // namespace recorder
