/*
 * Drives the controller against a fake machine and a fake libobs instead of a display. Spawn first
 * probes the fake platform's monitors, then calls the factory to build the recorder on the worker
 * thread. Commands go in through the command channel and come back through one-shot replies, while
 * events arrive on the broadcast numbered by revision. The tests pin the epoch format, how
 * revisions count, the lag report of a slow receiver, the settings store's answers and rejections,
 * and the order of shutdown. They also cover a throwing worker, the spawn failures and the startup
 * log fields.
 */
#include "recorder/controller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "log.h"
#include "recorder/testing/recorder_fixture.h"
#include "support/log_capture.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using testing::file_settings;

// The fakes are shared pointers, so a test can switch failures on or off on the same objects the
// factory receives, before or after spawning.
class ControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeMachine> machine = testing::default_machine();
  std::shared_ptr<testing::FakeObs> obs = std::make_shared<testing::FakeObs>();

  // The lambda captures copies of the shared pointers, not this, so the worker thread holds its
  // own references to the fakes.
  std::expected<std::unique_ptr<RecorderController>, support::Error> spawn() {
    auto obs_copy = obs;
    auto machine_copy = machine;
    return RecorderController::spawn(
        std::make_shared<testing::FakePlatform>(machine),
        [obs_copy, machine_copy](const InitialVideoConfig&, platform::PlatformProbe) {
          return testing::build_fake_recorder(machine_copy, obs_copy);
        });
  }

  static tt::ResponseBody request(RecorderController& controller, tt::Command command) {
    auto body = controller.request_blocking(std::move(command));
    if (!body) throw std::runtime_error(body.error().to_string());
    return std::move(*body);
  }

  // std::get throws when the reply is any other body, such as an error, which fails the test.
  static tt::RecorderSnapshot snapshot(RecorderController& controller) {
    auto body = request(controller, tt::Command{tt::Command::GetRecorderSnapshot{}});
    return std::get<tt::ResponseBody::RecorderState>(body.value).snapshot;
  }

  // Each successful store publishes one settings-changed event, so it raises both the settings
  // revision and the recording revision by one; a refusal throws.
  static void set(RecorderController& controller, std::uint64_t revision) {
    auto stored = controller.set_recorder_settings(revision, file_settings());
    if (!stored) throw std::runtime_error(stored.error().to_string());
  }
};

// Each byte becomes two lowercase hex digits in order: byte 0 = 0xAB gives the leading "ab" and
// byte 15 = 0x0F the trailing "0f". Eight fresh epochs must match the pattern and be pairwise
// distinct.
TEST(RecorderEpoch, IsThirtyTwoLowercaseHexDigitsHighHalfFirst) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0xAB;
  bytes[15] = 0x0F;
  EXPECT_EQ(epoch_from_bytes(bytes), "ab00000000000000000000000000000f");
  const std::regex hex("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto epoch = make_recorder_epoch();
    EXPECT_TRUE(std::regex_match(epoch, hex)) << epoch;
    seen.insert(epoch);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// The first controller is dropped before the second spawns, so the two epochs come from separate
// worker runs.
TEST_F(ControllerTest, TwoControllersHaveDifferentEpochs) {
  auto first = spawn().value();
  auto first_epoch = snapshot(*first).epoch;
  first.reset();
  auto second = spawn().value();
  EXPECT_NE(snapshot(*second).epoch, first_epoch);
  EXPECT_EQ(snapshot(*second).epoch.value.size(), 32u);
}

TEST_F(ControllerTest, PingIsAnsweredPong) {
  auto controller = spawn().value();
  // A raw send with a caller-made one-shot, the path that request_blocking wraps.
  auto [reply, answer] = support::oneshot<tt::ResponseBody>();
  ASSERT_TRUE(controller->send(tt::Command{tt::Command::Ping{}}, std::move(reply)));
  auto body = answer.recv();
  ASSERT_TRUE(body);
  EXPECT_TRUE(std::holds_alternative<tt::ResponseBody::Pong>(body->value));
}

// Storing settings publishes exactly one event, so both revisions move from 0 to 1 while the
// activity stays idle.
TEST_F(ControllerTest, ASnapshotBeforeAnyEventIsIdleAtRevisionZero) {
  auto controller = spawn().value();
  auto first = snapshot(*controller);
  EXPECT_EQ(first.revision, tt::RecordingRevision{0});
  EXPECT_EQ(first.settings_revision, tt::SettingsRevision{0});
  EXPECT_TRUE(std::holds_alternative<tt::recorder_activity::Idle>(first.activity));
  set(*controller, 0);
  auto second = snapshot(*controller);
  EXPECT_EQ(second.revision, tt::RecordingRevision{1});
  EXPECT_EQ(second.settings_revision, tt::SettingsRevision{1});
  EXPECT_TRUE(std::holds_alternative<tt::recorder_activity::Idle>(second.activity));
}

TEST_F(ControllerTest, RevisionsCountEveryEventAlsoWhileNobodyListens) {
  auto controller = spawn().value();
  set(*controller, 0);
  set(*controller, 1);
  // The receiver subscribes after two stores, which still used revisions 1 and 2; the third event
  // is therefore revision 3, and nothing else is queued.
  auto events = controller->event_receiver();
  set(*controller, 2);
  // The event is published before the reply is handed back.
  auto envelope = events.try_recv();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->revision, tt::RecordingRevision{3});
  EXPECT_EQ(envelope->epoch, snapshot(*controller).epoch);
  const auto& changed = std::get<tt::recorder_event::SettingsChanged>(envelope->event);
  EXPECT_EQ(changed.revision, tt::SettingsRevision{3});
  ASSERT_TRUE(changed.resolved);
  EXPECT_FALSE(events.try_recv());
}

// Seventy stores publish revisions 1 to 70. A receiver that holds 64 events loses the oldest 70 -
// 64 = 6, so its first recv reports Lagged with missed 6, and the next event is revision 7.
TEST_F(ControllerTest, AReceiverMoreThanSixtyFourBehindLearnsHowManyItMissed) {
  auto controller = spawn().value();
  auto events = controller->event_receiver();
  for (std::uint64_t revision = 0; revision < 70; ++revision) set(*controller, revision);
  auto first = events.recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().status, support::BroadcastStatus::Lagged);
  EXPECT_EQ(first.error().missed, 6u);
  auto next = events.recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->revision, tt::RecordingRevision{7});
}

TEST_F(ControllerTest, SettingsCommandsAnswerAsTheStoreDecides) {
  auto controller = spawn().value();
  // Before any store the settings query is an error body with code InvalidState, not a transport
  // failure.
  auto unconfigured = request(*controller, tt::Command{tt::Command::GetRecorderSettings{}});
  const auto* error = std::get_if<tt::ResponseBody::Error>(&unconfigured.value);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message,
            "error code: InvalidState: recorder settings have not been initialized");
  EXPECT_EQ(error->code, tt::ErrorCode::InvalidState);
  set(*controller, 0);
  // Expected revision 0 is stale once the first store made it 1, so this store fails with
  // Conflict.
  auto conflict = controller->set_recorder_settings(0, file_settings());
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(),
            "set settings failed: error code: Conflict: settings revision conflict: expected "
            "SettingsRevision(0), current SettingsRevision(1)");
  auto stored = controller->get_recorder_settings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, tt::SettingsRevision{1});
  EXPECT_EQ(stored->second, file_settings());
  auto version = controller->get_version();
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "29.0.2");
}

// start needs a prepared scene, and stop needs a known recording; with neither, both come back as
// rejections.
TEST_F(ControllerTest, RecordingCommandsWithoutPreparationAreRejected) {
  auto controller = spawn().value();
  auto start = controller->start_recording();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().to_string(), "start_recording rejected: NotPrepared");
  auto stop = controller->stop_recording();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().to_string(), "stop_recording rejected: UnknownRecording");
}

// The ping queued behind shutdown is dropped unanswered, so its one-shot reports no value. Any
// later request finds the worker gone, and a second shutdown fails.
TEST_F(ControllerTest, ShutdownIsAckedAndRequestsQueuedBehindItAreNotAnswered) {
  auto controller = spawn().value();
  auto [shutdown_reply, shutdown_answer] = support::oneshot<tt::ResponseBody>();
  auto [ping_reply, ping_answer] = support::oneshot<tt::ResponseBody>();
  ASSERT_TRUE(controller->send(tt::Command{tt::Command::Shutdown{}}, std::move(shutdown_reply)));
  (void)controller->send(tt::Command{tt::Command::Ping{}}, std::move(ping_reply));
  auto ack = shutdown_answer.recv();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<tt::ResponseBody::Ack>(ack->value));
  EXPECT_FALSE(ping_answer.recv());
  auto late = controller->request_blocking(tt::Command{tt::Command::Ping{}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "recorder worker has terminated");
  EXPECT_TRUE(controller->shutdown().has_value() == false);
}

// The fake throws inside the version query. That ends the worker thread, and the pending reply is
// dropped unanswered. Every later send fails at once, and shutdown reports the thread as panicked.
TEST_F(ControllerTest, APanicOnTheWorkerEndsItAndEveryLaterRequestFails) {
  auto controller = spawn().value();
  obs->throw_on_version = true;
  auto version = controller->request_blocking(tt::Command{tt::Command::GetVersion{}});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().to_string(),
            "recorder worker dropped reply channel without responding");
  for (auto command :
       {tt::Command{tt::Command::Ping{}}, tt::Command{tt::Command::GetRecorderSnapshot{}}}) {
    auto [reply, answer] = support::oneshot<tt::ResponseBody>();
    auto sent = controller->send(std::move(command), std::move(reply));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "recorder worker has terminated");
    EXPECT_FALSE(answer.recv());
  }
  auto shutdown = controller->shutdown();
  ASSERT_FALSE(shutdown);
  EXPECT_EQ(shutdown.error().to_string(), "recorder worker thread panicked");
}

// A probe error keeps its own text, and an empty monitor list is its own error. A factory error
// passes its chain through unchanged.
TEST_F(ControllerTest, SpawnReportsProbeAndBuildFailures) {
  machine->fail_monitors = true;
  auto failed = spawn();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "failed to enumerate monitors: no X display");

  machine->fail_monitors = false;
  machine->monitors.clear();
  failed = spawn();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "no monitors found");

  machine->monitors = {testing::monitor(0, "screen", 1280, 720, true)};
  auto build_failed = RecorderController::spawn(
      std::make_shared<testing::FakePlatform>(machine),
      [](const InitialVideoConfig&,
         platform::PlatformProbe) -> std::expected<std::unique_ptr<Recorder>, support::Error> {
        return std::unexpected(
            support::Error::msg("no display").context("failed to initialize ObsContext"));
      });
  ASSERT_FALSE(build_failed);
  EXPECT_EQ(build_failed.error().to_string(), "failed to initialize ObsContext: no display");

  // A factory that throws ends the worker before it reports its init result, so spawn sees a
  // closed init channel.
  auto died = RecorderController::spawn(
      std::make_shared<testing::FakePlatform>(machine),
      [](const InitialVideoConfig&,
         platform::PlatformProbe) -> std::expected<std::unique_ptr<Recorder>, support::Error> {
        throw std::logic_error("broken");
      });
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().to_string(),
            "recorder worker died before reporting init result: receiving on a closed channel");
}

TEST_F(ControllerTest, SpawnLogsTheSelectedMonitorAndTheLibobsVersion) {
  machine->monitors = {testing::monitor(3, "HDMI-1", 800, 600, false),
                       testing::monitor(4, "DP-1", 1024, 768, false)};
  auto log = std::make_shared<support::LogCapture>();
  // The previous subscriber is restored right after spawn, so later tests do not log into this
  // capture.
  auto previous = support::set_log_subscriber(log);
  InitialVideoConfig seen;
  auto obs_copy = obs;
  auto machine_copy = machine;
  auto controller = RecorderController::spawn(
      std::make_shared<testing::FakePlatform>(machine),
      [&seen, obs_copy, machine_copy](const InitialVideoConfig& video, platform::PlatformProbe) {
        seen = video;
        return testing::build_fake_recorder(machine_copy, obs_copy);
      });
  support::set_log_subscriber(previous);
  ASSERT_TRUE(controller);
  // Pins the video config that spawn passes to the factory and the monitor index in the "primary
  // monitor selected" log entry for this pair of non-primary monitors.
  EXPECT_EQ(seen, (InitialVideoConfig{800, 600, 800, 600, 120, 1, 0}));
  auto selected = log->find("primary monitor selected");
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->fields[0].name, "monitor_index");
  EXPECT_EQ(selected->fields[0].value, support::FieldValue{std::uint64_t{4}});
  auto initialized = log->find("libobs initialized");
  ASSERT_TRUE(initialized);
  EXPECT_EQ(initialized->fields[0].value, support::FieldValue{std::string("29.0.2")});
}

TEST_F(ControllerTest, AFailedVersionQueryAtStartFailsSpawn) {
  // The fake version query fails during startup, and spawn returns that failure's chain.
  obs->fail_version = true;
  auto log = std::make_shared<support::LogCapture>();
  auto previous = support::set_log_subscriber(log);
  auto controller = spawn();
  support::set_log_subscriber(previous);
  ASSERT_FALSE(controller);
  EXPECT_EQ(controller.error().to_string(),
            "version failed: failed to query libobs version: OBS Error: Failure");
}

}  // namespace
}  // namespace recorder
