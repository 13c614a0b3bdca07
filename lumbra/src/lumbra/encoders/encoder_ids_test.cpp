/*
 * Tests the mapping between encoder id texts and the `Known` enumerators of `ObsVideoEncoderId`
 * and `ObsAudioEncoderId`. Every table text must parse to the enumerator at its own index and
 * convert back to the same bytes. Any text outside a table must parse to `Other`, keeping its
 * bytes exactly. Matching is exact: it is case sensitive, covers the whole text, and each kind has
 * its own table.
 */
#include "lumbra/encoders/encoder_ids.h"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

// Relies on the enumerator value equalling the index of its text in `kTexts`, so the table order
// and the enum order have to move together.
TEST(EncoderIdTest, EveryKnownVideoIdParsesToItsValueAndConvertsBackToItsText) {
  for (std::size_t i = 0; i < VideoEncoderIdTable::kTexts.size(); ++i) {
    const auto text = VideoEncoderIdTable::kTexts[i];
    auto id = ObsVideoEncoderId::parse(text);
    ASSERT_TRUE(id.known().has_value()) << text;
    EXPECT_EQ(static_cast<std::size_t>(*id.known()), i) << text;
    EXPECT_EQ(id.to_obs_string().view(), text);
  }
}

TEST(EncoderIdTest, EveryKnownAudioIdParsesToItsValueAndConvertsBackToItsText) {
  for (std::size_t i = 0; i < AudioEncoderIdTable::kTexts.size(); ++i) {
    const auto text = AudioEncoderIdTable::kTexts[i];
    auto id = ObsAudioEncoderId::parse(text);
    ASSERT_TRUE(id.known().has_value()) << text;
    EXPECT_EQ(static_cast<std::size_t>(*id.known()), i) << text;
    EXPECT_EQ(id.to_obs_string().view(), text);
  }
}

// Pins `ObsX264` at 34 and `LibfdkAac` at 7. Inserting, removing or reordering table entries
// changes these values and fails here.
TEST(EncoderIdTest, TablesHoldTheirFirstAndLastIdsAtTheFixedPositions) {
  EXPECT_EQ(ObsVideoEncoderId(ObsVideoEncoderId::Known::H264TextureAmf).text(), "h264_texture_amf");
  EXPECT_EQ(ObsVideoEncoderId(ObsVideoEncoderId::Known::FfmpegSvtAv1).text(), "ffmpeg_svt_av1");
  EXPECT_EQ(ObsVideoEncoderId(ObsVideoEncoderId::Known::ObsX264).text(), "obs_x264");
  EXPECT_EQ(static_cast<int>(ObsVideoEncoderId::Known::ObsX264), 34);
  EXPECT_EQ(ObsAudioEncoderId(ObsAudioEncoderId::Known::FfmpegAac).text(), "ffmpeg_aac");
  EXPECT_EQ(ObsAudioEncoderId(ObsAudioEncoderId::Known::LibfdkAac).text(), "libfdk_aac");
  EXPECT_EQ(static_cast<int>(ObsAudioEncoderId::Known::LibfdkAac), 7);
}

// `name` becomes the test-name suffix, and `text` is the input handed to parse.
struct UnknownText {
  const char* name;
  std::string text;
};

class UnknownVideoIdTest : public ::testing::TestWithParam<UnknownText> {};

TEST_P(UnknownVideoIdTest, ParsesToOtherCarryingTheTextUnchanged) {
  const auto& text = GetParam().text;
  auto id = ObsVideoEncoderId::parse(text);
  ASSERT_TRUE(id.is_other());
  EXPECT_EQ(id.text(), text);
  EXPECT_EQ(id.to_obs_string().view(), text);
}

// Each case is a near miss of a known id: wrong case, extra space, one character cut or added, or
// an audio id given to the video table. A near miss must not be matched loosely. The lambda turns
// `name` into suffixes such as `/UpperCase`.
INSTANTIATE_TEST_SUITE_P(Texts, UnknownVideoIdTest,
                         ::testing::Values(UnknownText{"Empty", ""},
                                           UnknownText{"UpperCase", "OBS_X264"},
                                           UnknownText{"TrailingSpace", "obs_x264 "},
                                           UnknownText{"LeadingSpace", " obs_x264"},
                                           UnknownText{"KnownIdCutShort", "obs_x26"},
                                           UnknownText{"AudioId", "ffmpeg_aac"},
                                           UnknownText{"KnownIdLengthened", "jim_nvenc2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncoderIdTest, AudioIdsAreCaseSensitiveAndWholeText) {
  EXPECT_TRUE(ObsAudioEncoderId::parse("ffmpeg_aac ").is_other());
  EXPECT_TRUE(ObsAudioEncoderId::parse("FFMPEG_AAC").is_other());
  EXPECT_TRUE(ObsAudioEncoderId::parse("obs_x264").is_other());
  EXPECT_EQ(ObsAudioEncoderId::parse("libfdk_aac").known(), ObsAudioEncoderId::Known::LibfdkAac);
}

// `Other` keeps the embedded NUL, so its size is 3. The libobs string stops being C-safe at the
// NUL and comes out as "ab". An empty `Other` stays empty.
TEST(EncoderIdTest, OtherLosesNulCharactersOnlyWhenHandedToLibobs) {
  ObsVideoEncoderId id(ObsVideoEncoderId::Other{std::string("a\0b", 3)});
  EXPECT_EQ(id.text().size(), 3u);
  EXPECT_EQ(id.to_obs_string().view(), "ab");
  EXPECT_EQ(ObsVideoEncoderId(ObsVideoEncoderId::Other{""}).to_obs_string().view(), "");
}

// Equality compares the variant, not the bytes. An `Other` holding a table text is therefore
// unequal to the parsed `Known`, even though libobs receives identical text.
TEST(EncoderIdTest, AnOtherCarryingAKnownTextConvertsToTheSameBytesButStaysOther) {
  ObsVideoEncoderId other(ObsVideoEncoderId::Other{"obs_x264"});
  EXPECT_TRUE(other.is_other());
  EXPECT_NE(other, ObsVideoEncoderId::parse("obs_x264"));
  EXPECT_EQ(other.to_obs_string(), ObsVideoEncoderId::parse("obs_x264").to_obs_string());
}

}  // namespace
}  // namespace lumbra
