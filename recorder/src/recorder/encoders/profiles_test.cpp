/*
 * Checks the constant encoder tables against an expected copy written out here: each video row's
 * id, label, family, rank, destinations, rate-control support and numeric bounds in table order,
 * the types held by a few extra settings, and both audio rows. The rows are read only through
 * video_encoder_profiles and audio_encoder_profiles, so any reordered, added or edited row fails
 * here until the expected copy changes with it.
 */
#include "recorder/encoders/profiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace recorder {
namespace {

using tolvar_transport::DestinationKind;

// One expected video row, holding only the fields that differ between rows; the values all rows
// share are asserted directly in the loop below.
struct VideoRow {
  std::string_view id;
  std::string_view label;
  VideoTier family;
  bool streams;  // file, stream and whip; else file only
  bool cbr_allowed;
  std::string_view quality_key;
  std::uint32_t quality_default;
  std::uint32_t quality_max;
  // The number of fixed extra settings the row carries, not their content;
  // ExtraSettingsKeepTheirTypes looks inside a few of them.
  std::size_t extra_settings;
};

// The table as the product defines it, row by row, in its order.
const std::vector<VideoRow> kExpectedVideo = {
    {"av1_texture_amf", "AMD AV1", VideoTier::Av1Hardware, false, true, "cqp", 24, 63, 1},
    {"obs_nvenc_av1_tex", "NVIDIA AV1", VideoTier::Av1Hardware, false, true, "cqp", 24, 63, 3},
    {"obs_qsv11_av1", "Intel Quick Sync AV1", VideoTier::Av1Hardware, false, true, "cqp", 24, 63,
     1},
    {"av1_ffmpeg_vaapi_tex", "VAAPI AV1 Texture", VideoTier::Av1Hardware, false, false, "qp", 20,
     51, 1},
    {"av1_ffmpeg_vaapi", "VAAPI AV1", VideoTier::Av1Hardware, false, false, "qp", 20, 51, 1},
    {"h264_texture_amf", "AMD H.264", VideoTier::H264Hardware, true, true, "cqp", 20, 51, 2},
    {"obs_nvenc_h264_tex", "NVIDIA H.264", VideoTier::H264Hardware, true, true, "cqp", 20, 51, 4},
    {"obs_qsv11_v2", "Intel Quick Sync H.264", VideoTier::H264Hardware, true, true, "cqp", 20, 51,
     2},
    {"ffmpeg_vaapi_tex", "VAAPI H.264 Texture", VideoTier::H264Hardware, true, false, "qp", 20, 51,
     1},
    {"ffmpeg_vaapi", "VAAPI H.264", VideoTier::H264Hardware, true, false, "qp", 20, 51, 1},
    {"com.apple.videotoolbox.videoencoder.ave.avc", "Apple Silicon H.264", VideoTier::H264Hardware,
     true, true, "quality", 65, 100, 1},
    {"com.apple.videotoolbox.videoencoder.h264", "Apple VideoToolbox H.264",
     VideoTier::H264Hardware, true, true, "quality", 65, 100, 1},
    {"ffmpeg_svt_av1", "SVT-AV1", VideoTier::SvtAv1Software, false, true, "cqp", 32, 63, 1},
};

// Index i of the real table must match index i of kExpectedVideo, and preference_rank must be i +
// 1, so the rank always equals the row's position.
TEST(EncoderProfiles, VideoRowsMatchTheTableInOrder) {
  const auto rows = video_encoder_profiles();
  ASSERT_EQ(rows.size(), kExpectedVideo.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& want = kExpectedVideo[i];
    // The loop checks all rows in one test, so each failure below is tagged with the row id.
    SCOPED_TRACE(want.id);
    EXPECT_EQ(row.id, want.id);
    EXPECT_EQ(row.label, want.label);
    EXPECT_EQ(row.family, want.family);
    EXPECT_EQ(row.preference_rank, i + 1);
    EXPECT_EQ(row.cbr_allowed, want.cbr_allowed);
    EXPECT_EQ(row.encoder_name, "recording-video");
    EXPECT_EQ(row.extra_settings.size(), want.extra_settings);
    // Every row feeds a file; Stream and Whip are either both allowed or both refused, as the
    // expected `streams` flag records.
    EXPECT_TRUE(row.allows(DestinationKind::File));
    EXPECT_EQ(row.allows(DestinationKind::Stream), want.streams);
    EXPECT_EQ(row.allows(DestinationKind::Whip), want.streams);
    EXPECT_EQ(row.quality.obs_key, want.quality_key);
    EXPECT_EQ(row.quality.default_value, want.quality_default);
    EXPECT_EQ(row.quality.min, 1u);
    EXPECT_EQ(row.quality.max, want.quality_max);
    EXPECT_EQ(row.quality.json_name, "quality_level");
    EXPECT_EQ(row.bitrate.default_value, 8000u);
    EXPECT_EQ(row.bitrate.min, 250u);
    EXPECT_EQ(row.bitrate.max, 100000u);
    EXPECT_EQ(row.bitrate.step, 250u);
    EXPECT_EQ(row.bitrate.obs_key, "bitrate");
    EXPECT_EQ(row.keyframe.obs_key, "keyint_sec");
    EXPECT_EQ(row.keyframe.max, 20u);
    // The Apple rows are the only ones with the quality key "quality", and their scale runs the
    // other way, so the expected description is chosen by that key.
    const bool apple = want.quality_key == "quality";
    EXPECT_EQ(row.quality.description,
              apple ? "Constant-quality level; higher values mean higher quality (0-100)."
                    : "Constant-quality level; lower values mean higher quality.");
  }
}

// std::get throws bad_variant_access when the setting holds the other alternative, so an integer
// stored as text, or text stored as an integer, fails here.
TEST(EncoderProfiles, ExtraSettingsKeepTheirTypes) {
  const auto rows = video_encoder_profiles();
  // Row 12 is ffmpeg_svt_av1 and row 6 is obs_nvenc_h264_tex in the expected table above.
  const auto& svt = rows[12];
  ASSERT_EQ(svt.extra_settings.size(), 1u);
  EXPECT_EQ(svt.extra_settings[0].obs_key, "preset");
  EXPECT_EQ(std::get<std::int64_t>(svt.extra_settings[0].value), 12);
  const auto& nvenc = rows[6];
  ASSERT_EQ(nvenc.extra_settings.size(), 4u);
  EXPECT_EQ(std::get<std::string_view>(nvenc.extra_settings[3].value), "high");
  EXPECT_EQ(std::get<std::int64_t>(rows[9].extra_settings[0].value), 1);  // VAAPI low_power
}

// The two audio rows split the streaming destinations: AAC feeds Stream but not Whip, Opus feeds
// Whip but not Stream.
TEST(EncoderProfiles, AudioRowsMatchTheTable) {
  const auto rows = audio_encoder_profiles();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "ffmpeg_aac");
  EXPECT_EQ(rows[0].label, "FFmpeg AAC");
  EXPECT_EQ(rows[0].encoder_name, "recording-aac");
  EXPECT_EQ(rows[0].bitrate.default_value, 160u);
  EXPECT_TRUE(rows[0].allows(DestinationKind::Stream));
  EXPECT_FALSE(rows[0].allows(DestinationKind::Whip));
  EXPECT_EQ(rows[1].id, "ffmpeg_opus");
  EXPECT_EQ(rows[1].encoder_name, "recording-opus");
  EXPECT_EQ(rows[1].bitrate.default_value, 128u);
  EXPECT_TRUE(rows[1].allows(DestinationKind::Whip));
  EXPECT_FALSE(rows[1].allows(DestinationKind::Stream));
  // Bounds both audio rows share: 32 to 512 kbps in steps of 16, and no extra settings.
  for (const auto& row : rows) {
    EXPECT_EQ(row.bitrate.min, 32u);
    EXPECT_EQ(row.bitrate.max, 512u);
    EXPECT_EQ(row.bitrate.step, 16u);
    EXPECT_EQ(row.bitrate.description, "Target audio bitrate in kilobits per second.");
    EXPECT_TRUE(row.extra_settings.empty());
  }
}

}  // namespace
}  // namespace recorder
