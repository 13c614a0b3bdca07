// Encoders and the encoder listing with libobs started for real (display harness).
#include "lumbra/encoders/encoders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lumbra/encoders/encoder_ids.h"
#include "lumbra/encoders/encoder_setup.h"
#include "lumbra/obs_test_support.h"

namespace lumbra {
namespace {

// Runs each test against a started libobs, with `runtime()` and `context_` supplied by the
// fixture.
class EncoderTest : public testing::LibobsTest {};

// Exact, whole-string comparison through `string_view` equality.
bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Checks the filtering in `enum_encoder_ids`. Both lists are sorted, each id appears only under
// its own kind, and no listed video id carries the deprecated or internal capability bit.
TEST_F(EncoderTest, EachKindListsOnlyItsOwnRegisteredEncodersSorted) {
  auto audio = available_encoder_ids(runtime(), OBS_ENCODER_AUDIO);
  auto video = available_encoder_ids(runtime(), OBS_ENCODER_VIDEO);
  ASSERT_TRUE(audio.has_value() && video.has_value());
  EXPECT_TRUE(std::is_sorted(audio->begin(), audio->end()));
  EXPECT_TRUE(std::is_sorted(video->begin(), video->end()));
  EXPECT_TRUE(contains(*audio, "ffmpeg_aac"));
  EXPECT_TRUE(contains(*audio, "ffmpeg_opus"));
  EXPECT_TRUE(contains(*video, "ffmpeg_svt_av1"));
  EXPECT_FALSE(contains(*audio, "ffmpeg_svt_av1"));
  EXPECT_FALSE(contains(*video, "ffmpeg_aac"));
  // Asks libobs directly on the OBS thread, so the check does not depend on the listing code it
  // tests.
  for (const auto& id : *audio)
    EXPECT_EQ(run_on_obs_thread(runtime(), [&] { return obs_get_encoder_type(id.c_str()); }),
              OBS_ENCODER_AUDIO);
  for (const auto& id : *video) {
    auto caps = run_on_obs_thread(runtime(), [&] { return obs_get_encoder_caps(id.c_str()); });
    EXPECT_EQ(*caps & (OBS_ENCODER_CAP_DEPRECATED | OBS_ENCODER_CAP_INTERNAL), 0u) << id;
  }
}

// Every listed id, whether `Known` or `Other`, must come back byte for byte after a parse and
// conversion.
TEST_F(EncoderTest, ListedIdsParseAndConvertBackUnchanged) {
  auto video = available_encoder_ids(runtime(), OBS_ENCODER_VIDEO);
  ASSERT_TRUE(video.has_value());
  for (const auto& id : *video) {
    EXPECT_EQ(ObsVideoEncoderId::parse(id).to_obs_string().display(), id);
  }
  EXPECT_EQ(ObsVideoEncoderId::parse("ffmpeg_svt_av1").known(),
            ObsVideoEncoderId::Known::FfmpegSvtAv1);
}

// With no settings given, the settings pointer is still non-null because it is read back from
// libobs, and the hotkey data is the empty object "{}".
TEST_F(EncoderTest, AnEncoderMadeWithoutSettingsHasLibobsSettingsAndEmptyHotkeyData) {
  auto encoder =
      ObsAudioEncoder::create(ObsObjectInfo("ffmpeg_aac", "recording-aac"), 0, runtime());
  ASSERT_TRUE(encoder.has_value()) << encoder.error().display();
  EXPECT_NE((*encoder)->get(), nullptr);
  EXPECT_EQ((*encoder)->id().view(), "ffmpeg_aac");
  EXPECT_EQ((*encoder)->name().view(), "recording-aac");
  EXPECT_NE((*encoder)->settings().get(), nullptr);
  EXPECT_EQ((*encoder)->hotkey_data().json(), "{}");
}

// The value 12 is set before creation and must survive into libobs's own settings object.
TEST_F(EncoderTest, AVideoEncoderKeepsTheSettingsItWasMadeWith) {
  auto settings = context_->new_data();
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(settings->set_int("preset", 12).has_value());
  auto encoder = ObsVideoEncoder::create(
      ObsObjectInfo("ffmpeg_svt_av1", "recording-video", std::move(*settings)), runtime());
  ASSERT_TRUE(encoder.has_value()) << encoder.error().display();
  // The pointer is captured by value, which keeps the encoder held for the call. The settings
  // reference taken from libobs is released before returning.
  auto preset = run_on_obs_thread(runtime(), [e = (*encoder)->as_ptr()] {
    obs_data_t* s = obs_encoder_get_settings(e.get());
    long long value = obs_data_get_int(s, "preset");
    obs_data_release(s);
    return value;
  });
  EXPECT_EQ(preset, 12);
}

// Each refusal is `NullPointer` with no text. The cases are ids not registered here, and an audio
// id given to the video creator.
TEST_F(EncoderTest, UnregisteredOrWrongKindIdsAreRefused) {
  EXPECT_EQ(ObsVideoEncoder::create(ObsObjectInfo("obs_nvenc_h264_tex", "v"), runtime()).error(),
            ObsWrapperError::NullPointer(std::nullopt));
  EXPECT_EQ(ObsAudioEncoder::create(ObsObjectInfo("no_such_encoder", "a"), 0, runtime()).error(),
            ObsWrapperError::NullPointer(std::nullopt));
  EXPECT_EQ(ObsVideoEncoder::create(ObsObjectInfo("ffmpeg_aac", "v"), runtime()).error(),
            ObsWrapperError::NullPointer(std::nullopt));
}

// The drop guard logs its name once on release. The count stays 0 while `second` still holds the
// encoder, and reaches 1 only after the last holder resets.
TEST_F(EncoderTest, TheEncoderIsReleasedWithItsLastHolder) {
  testing::ScopedSubscriber subscriber;
  auto encoder = ObsAudioEncoder::create(ObsObjectInfo("ffmpeg_aac", "a"), 0, runtime());
  ASSERT_TRUE(encoder.has_value());
  std::shared_ptr<ObsAudioEncoder> second = *encoder;
  encoder->reset();
  EXPECT_EQ(subscriber->count("Dropping _ObsEncoderDropGuard..."), 0u);
  second.reset();
  EXPECT_EQ(subscriber->count("Dropping _ObsEncoderDropGuard..."), 1u);
}

// The setups must mirror `available_encoder_ids` one to one in the same order, including ids that
// parse to `Other`.
TEST_F(EncoderTest, TheContextListsOneSetupPerRegisteredEncoderInIdOrder) {
  auto ids = available_encoder_ids(runtime(), OBS_ENCODER_AUDIO);
  auto setups = context_->list_audio_encoders();
  ASSERT_TRUE(ids.has_value() && setups.has_value());
  ASSERT_EQ(setups->size(), ids->size());
  for (std::size_t i = 0; i < ids->size(); ++i) EXPECT_EQ((*setups)[i].id().text(), (*ids)[i]);
  auto video = context_->list_video_encoders();
  ASSERT_TRUE(video.has_value());
  EXPECT_TRUE(std::any_of(video->begin(), video->end(), [](const ObsVideoEncoderSetup& s) {
    return s.id().known() == ObsVideoEncoderId::Known::FfmpegSvtAv1;
  }));
}

// `into_info` moves the settings into the record, and hotkey data that was never set stays absent.
// An unregistered audio id still yields a setup, as `Other`.
TEST_F(EncoderTest, ASetupBecomesTheCreationRecordOfItsEncoder) {
  auto setup = context_->video_encoder_setup("ffmpeg_svt_av1");
  auto settings = context_->new_data();
  ASSERT_TRUE(settings->set_int("cqp", 32).has_value());
  setup.set_settings(std::move(*settings));
  ObsObjectInfo info = std::move(setup).into_info("recording-video");
  EXPECT_EQ(info.id.view(), "ffmpeg_svt_av1");
  EXPECT_EQ(info.name.view(), "recording-video");
  ASSERT_TRUE(info.settings.has_value());
  EXPECT_FALSE(info.hotkey_data.has_value());
  EXPECT_TRUE(ObsVideoEncoder::create(std::move(info), runtime()).has_value());
  EXPECT_TRUE(context_->audio_encoder_setup("my_own_aac").id().is_other());
}

}  // namespace
}  // namespace lumbra
