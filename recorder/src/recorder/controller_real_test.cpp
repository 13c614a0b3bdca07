// The controller with libobs started for real inside the display harness (Xvfb 1280x720,
// PulseAudio with a null sink, xclock, no GPU), driven through its command channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "recorder/controller.h"
#include "support/test_folder.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;

// Starts the real controller with its libobs configuration in a per-test folder; a failed spawn
// throws with the error chain's text, so the test fails with that text rather than reading an
// empty result.
std::unique_ptr<RecorderController> spawn_real() {
  auto dir = support::testing::test_folder() / "obs-config";
  std::filesystem::create_directories(dir);
  auto controller = RecorderController::spawn(dir);
  if (!controller) throw std::runtime_error(controller.error().to_string());
  return std::move(*controller);
}

// Sends one command and blocks for its body; a channel failure, such as a worker that has ended or
// a dropped reply, becomes an exception carrying the error text.
tt::ResponseBody request(RecorderController& controller, tt::Command command) {
  auto body = controller.request_blocking(std::move(command));
  if (!body) throw std::runtime_error(body.error().to_string());
  return std::move(*body);
}

// A file recording of the monitor source "screen" to a fixed Matroska path, with one
// desktop-output audio source.
tt::RecorderSettings monitor_file_settings() {
  tt::RecorderSettings settings;
  tt::MonitorSourceSettings monitor;
  monitor.source_name = "screen";
  settings.target = monitor;
  settings.audio.sources = {{"desktop", tt::audio_input_setting::DesktopOutput{}, 100, false}};
  settings.output =
      tt::output_settings::File{"/tmp/tolvar-core-test.mkv", tt::RecordingFormat::Matroska};
  return settings;
}

TEST(RealController, ReportsThisMachinesCapabilities) {
  auto controller = spawn_real();
  // Asks the live machine. Under the harness the first monitor's native width leads the
  // resolutions, xclock is among the windows, a default desktop device exists, HybridMp4 is not
  // offered and the third destination is unsupported.
  auto body = request(*controller, tt::Command{tt::Command::GetRecorderCapabilities{true}});
  const auto& caps = std::get<tt::ResponseBody::Capabilities>(body.value).capabilities;
  ASSERT_FALSE(caps.targets.monitors.empty());
  const auto& monitor = caps.targets.monitors.front();
  EXPECT_EQ(caps.video.resolutions.front().width, monitor.width);
  EXPECT_EQ(caps.video.resolutions.front().source, tt::ResolutionSource::MonitorNative);
  EXPECT_TRUE(
      std::ranges::any_of(caps.targets.windows, [](const auto& w) { return w.exe == "xclock"; }));
  EXPECT_TRUE(std::ranges::any_of(caps.audio.devices, [](const auto& d) {
    return d.kind == tt::AudioDeviceKind::Desktop && d.is_default;
  }));
  EXPECT_TRUE(std::ranges::none_of(caps.outputs.recording_formats,
                                   [](auto f) { return f == tt::RecordingFormat::HybridMp4; }));
  EXPECT_FALSE(caps.outputs.destinations[2].supported);
  ASSERT_TRUE(controller->shutdown());
}

TEST(RealController, StoresSettingsAndPublishesTheChange) {
  auto controller = spawn_real();
  auto events = controller->event_receiver();
  ASSERT_TRUE(controller->set_recorder_settings(0, monitor_file_settings()));
  // try_recv does not wait, so the settings-changed event must already be queued when
  // set_recorder_settings returns.
  auto envelope = events.try_recv();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->revision, tt::RecordingRevision{1});
  const auto& changed = std::get<tt::recorder_event::SettingsChanged>(envelope->event);
  ASSERT_TRUE(changed.resolved);
  // The harness has no GPU, so SVT-AV1, the only software video row in the profile table, is what
  // resolves.
  EXPECT_EQ(changed.resolved->encoders.video.id, "ffmpeg_svt_av1");
  auto stored = controller->get_recorder_settings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, tt::SettingsRevision{1});

  auto stream = monitor_file_settings();
  stream.output = tt::output_settings::Stream{"rtmp://127.0.0.1/live", "key"};
  // Revision 1 is the current one, so this refusal comes from encoder resolution and not from a
  // revision conflict: SVT-AV1 allows only File destinations, which leaves no video encoder for a
  // Stream output.
  auto refused = controller->set_recorder_settings(1, stream);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find(
                "encoders.video.selection: no compatible video encoder is available"),
            std::string::npos)
      << refused.error().to_string();
  ASSERT_TRUE(controller->shutdown());
}

TEST(RealController, DroppingItEndsTheWorkerAndLibobs) {
  auto controller = spawn_real();
  auto version = controller->get_version();
  ASSERT_TRUE(version);
  EXPECT_FALSE(version->empty());
  // Dropping the controller must end the worker and shut libobs down; the second spawn below only
  // succeeds if that happened.
  controller.reset();
  // libobs is shut down: a new controller can start it again in this process.
  auto again = spawn_real();
  EXPECT_TRUE(again->get_version());
}

}  // namespace
}  // namespace recorder
