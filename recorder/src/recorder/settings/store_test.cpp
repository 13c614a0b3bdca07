/*
 * Exercises the settings store through a Recorder built on a fake machine and a fake OBS, with a
 * fresh fixture for each test. The tests cover the revision numbering and conflicts, the refusals
 * for missing settings and for recording, how invalid settings and warnings are reported, and
 * patches that replace whole keys. They also check that a failed video reset or capability refresh
 * leaves nothing stored. The fake OBS records each video reset and can be told to fail one, and
 * the fake machine can be told to fail monitor enumeration.
 */
#include "recorder/settings/store.h"

#include <gtest/gtest.h>

#include <limits>

#include "recorder/coded_error.h"
#include "recorder/recorder.h"
#include "recorder/testing/recorder_fixture.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using testing::file_settings;

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeMachine> machine = testing::default_machine();
  std::shared_ptr<testing::FakeObs> obs = std::make_shared<testing::FakeObs>();
  // value() aborts the fixture if the fake recorder cannot be built.
  std::unique_ptr<Recorder> recorder = testing::build_fake_recorder(machine, obs).value();

  static std::string failure(const std::expected<SettingsReply, support::Error>& result) {
    // Gives a printable string either way, so it can follow an assertion or be compared against an
    // expected error chain.
    return result ? "(stored)" : result.error().to_string();
  }
  static tt::ErrorCode code(const std::expected<SettingsReply, support::Error>& result) {
    // Only valid on a failed result, since error() is read unchecked.
    return error_code_of(result.error());
  }
};

TEST_F(SettingsStoreTest, FirstSetQuotingZeroStoresRevisionOneAndResetsVideo) {
  // Quoting 0 is the only accepted revision when nothing is stored yet.
  auto reply = recorder->update_settings(0, file_settings());
  ASSERT_TRUE(reply) << failure(reply);
  EXPECT_EQ(reply->revision, tt::SettingsRevision{1});
  ASSERT_TRUE(reply->resolved);
  EXPECT_EQ(reply->resolved->video.output_width, 1280u);
  ASSERT_EQ(obs->resets.size(), 1u);
  EXPECT_EQ(obs->resets[0], (VideoGeometry{1280, 720, 1280, 720, 30, 1, 0}));
  EXPECT_EQ(recorder->stored_settings()->revision, tt::SettingsRevision{1});
}

TEST_F(SettingsStoreTest, RevisionConflictNamesBothRevisions) {
  ASSERT_TRUE(recorder->update_settings(0, file_settings()));
  // Quoting 0 again fails because the store now holds revision 1; the message names both numbers.
  auto again = recorder->update_settings(0, file_settings());
  EXPECT_EQ(failure(again),
            "error code: Conflict: settings revision conflict: expected SettingsRevision(0), "
            "current SettingsRevision(1)");
  EXPECT_EQ(code(again), tt::ErrorCode::Conflict);
  EXPECT_EQ(recorder->stored_settings()->revision, tt::SettingsRevision{1});
}

TEST_F(SettingsStoreTest, PatchAndValidateNeedStoredSettings) {
  // Every quoted revision gets the same Unconfigured error, because the missing store is checked
  // before the revision.
  for (std::uint64_t quoted : {0u, 1u, 7u}) {
    auto patched = recorder->patch_settings(quoted, {});
    EXPECT_EQ(failure(patched),
              "error code: InvalidState: recorder settings have not been initialized");
  }
  auto validated = recorder->validate_settings({});
  ASSERT_FALSE(validated);
  EXPECT_EQ(error_code_of(validated.error()), tt::ErrorCode::InvalidState);
}

TEST_F(SettingsStoreTest, InvalidSettingsListOnlyErrorsAndStoreNothing) {
  auto settings = file_settings("/tmp/out.mp4");       // extension mismatch (error)
  settings.video.fps = tt::fps_setting::Value{50, 1};  // custom fps (warning)
  settings.video.base_resolution = tt::resolution_setting::Source{};
  auto reply = recorder->update_settings(0, settings);
  // The fps warning is left out of the message; only the error diagnostic is listed.
  EXPECT_EQ(failure(reply),
            "error code: BadRequest: recorder settings are invalid: output.path: file extension "
            "must match the selected recording format");
  EXPECT_FALSE(recorder->stored_settings());
  EXPECT_TRUE(obs->resets.empty());

  // A valid store first, so the validation below has a base to patch.
  ASSERT_TRUE(recorder->update_settings(0, file_settings()));
  tt::RecorderSettingsPatch patch;
  patch.output = settings.output;
  patch.video = settings.video;
  auto validation = recorder->validate_settings(patch);
  ASSERT_TRUE(validation);
  EXPECT_FALSE(validation->valid);
  EXPECT_FALSE(validation->resolved);
  // Validation reports both the extension error and the fps warning.
  EXPECT_EQ(validation->diagnostics.size(), 2u);
}

TEST_F(SettingsStoreTest, WarningsOnlyStoreAndValidateShowsThem) {
  auto settings = file_settings();
  settings.video.fps = tt::fps_setting::Value{50, 1};
  auto reply = recorder->update_settings(0, settings);
  ASSERT_TRUE(reply) << failure(reply);
  EXPECT_EQ(reply->resolved->video.fps_num, 50u);
  // An empty patch validates the stored settings as they are.
  auto validation = recorder->validate_settings({});
  ASSERT_TRUE(validation);
  EXPECT_TRUE(validation->valid);
  ASSERT_TRUE(validation->resolved);
  ASSERT_EQ(validation->diagnostics.size(), 1u);
  EXPECT_EQ(validation->diagnostics[0].code, tt::DiagnosticCode::CustomFps);
}

TEST_F(SettingsStoreTest, APatchReplacesWholeKeys) {
  auto settings = file_settings();
  settings.audio.sources.push_back({"mic", tt::audio_input_setting::InputDevice{}, 80, false});
  ASSERT_TRUE(recorder->update_settings(0, settings));
  tt::RecorderSettingsPatch patch;
  patch.audio = tt::AudioSettings{};
  patch.audio->sources = {{"only", tt::audio_input_setting::DesktopOutput{}, 10, true}};
  // Quoting revision 1 succeeds and yields revision 2.
  auto reply = recorder->patch_settings(1, patch);
  ASSERT_TRUE(reply) << failure(reply);
  EXPECT_EQ(reply->revision, tt::SettingsRevision{2});
  // The patch's audio replaces the whole audio key, so the earlier source is gone rather than
  // merged.
  ASSERT_EQ(reply->settings.audio.sources.size(), 1u);
  EXPECT_EQ(reply->settings.audio.sources[0].id, "only");
  // Keys the patch left unset keep their stored values.
  EXPECT_EQ(reply->settings.output, settings.output);
}

TEST_F(SettingsStoreTest, RefusedWhileRecordingEvenWithTheRightRevision) {
  ASSERT_TRUE(recorder->update_settings(0, file_settings()));
  // Sets the stage directly, without starting a real recording.
  recorder->stage().value = RecorderStage::Recording{};
  auto reply = recorder->update_settings(1, file_settings());
  EXPECT_EQ(failure(reply), "error code: InvalidState: cannot update settings while recording");
  auto patched = recorder->patch_settings(1, {});
  EXPECT_EQ(code(patched), tt::ErrorCode::InvalidState);
  // Validation is still allowed while recording.
  EXPECT_TRUE(recorder->validate_settings({}));
  EXPECT_EQ(recorder->stored_settings()->revision, tt::SettingsRevision{1});
}

TEST_F(SettingsStoreTest, AFailedVideoResetKeepsTheStore) {
  obs->fail_reset = true;
  auto reply = recorder->update_settings(0, file_settings());
  EXPECT_EQ(failure(reply), "obs_reset_video failed: OBS Error: Video reset failed: Failure");
  // The reset failure keeps the Internal code, and nothing is stored.
  EXPECT_EQ(code(reply), tt::ErrorCode::Internal);
  EXPECT_FALSE(recorder->stored_settings());
}

TEST_F(SettingsStoreTest, AFailedCapabilityRefreshFailsTheResolution) {
  machine->fail_monitors = true;
  auto reply = recorder->update_settings(0, file_settings());
  // A capability failure inside resolution is returned as-is, not turned into a BadRequest.
  EXPECT_EQ(failure(reply), "failed to enumerate monitors: no X display");
  EXPECT_EQ(code(reply), tt::ErrorCode::Internal);
}

TEST_F(SettingsStoreTest, StoreSettingsCountsAndSaturates) {
  EXPECT_EQ(recorder->store_settings(file_settings()).revision, tt::SettingsRevision{1});
  EXPECT_EQ(recorder->store_settings(file_settings()).revision, tt::SettingsRevision{2});
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Builds a stored revision at the maximum directly, since counting up to it is impractical.
  std::optional<StoredSettings> at_max = StoredSettings{file_settings(), {kMax}};
  EXPECT_EQ(next_settings_revision(at_max), kMax);
  EXPECT_EQ(next_settings_revision(std::nullopt), 1u);
}

}  // namespace
}  // namespace recorder
