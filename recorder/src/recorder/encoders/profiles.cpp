/*
 * Holds the fixed tables of video and audio encoder profiles and the lookups over them. Each row
 * gives an encoder id, a label, the destinations it allows, its numeric fields for the bitrate,
 * quality level and keyframe interval, and extra encoder settings. Video rows also carry a rank, a
 * tier and whether CBR is allowed. Only the SVT-AV1 row has rate-dependent settings, which
 * frame_rate_settings adds below 16 fps. The lookups return spans over constexpr arrays with
 * static storage, so the spans stay valid for the whole program.
 */
#include "recorder/encoders/profiles.h"

#include <algorithm>
#include <array>

namespace recorder {

namespace {

using tolvar_transport::AudioCodec;
using tolvar_transport::DestinationKind;
using tolvar_transport::EncoderTier;

// Every video row shares this bitrate field, with the libobs key "bitrate".
constexpr NumericFieldSpec kVideoBitrate{
    "bitrate_kbps", "Bitrate", "Target video bitrate in kilobits per second.", "bitrate", 8000, 250,
    100000,         250};
// Every video row shares this keyframe field, with the libobs key "keyint_sec".
constexpr NumericFieldSpec kKeyframe{"keyframe_interval_seconds",
                                     "Keyframe interval",
                                     "Seconds between keyframes.",
                                     "keyint_sec",
                                     2,
                                     1,
                                     20,
                                     1};

constexpr std::string_view kQualityLabel = "Quality level";
constexpr std::string_view kLowerIsBetter =
    "Constant-quality level; lower values mean higher quality.";
constexpr std::string_view kHigherIsBetter =
    "Constant-quality level; higher values mean higher quality (0-100).";

// Fills the quality_level field's default and maximum, with 1 in its other two number slots; the
// libobs key differs per encoder ("cqp", "qp" or "quality").
constexpr NumericFieldSpec quality(std::string_view obs_key, std::uint32_t default_value,
                                   std::uint32_t max,
                                   std::string_view description = kLowerIsBetter) {
  return {"quality_level", kQualityLabel, description, obs_key, default_value, 1, max, 1};
}

// The destination sets the rows point into; they outlive the rows because they are constexpr
// arrays at namespace scope.
constexpr std::array kFileOnly{DestinationKind::File};
constexpr std::array kAllDestinations{DestinationKind::File, DestinationKind::Stream,
                                      DestinationKind::Whip};
constexpr std::array kFileAndStream{DestinationKind::File, DestinationKind::Stream};
constexpr std::array kFileAndWhip{DestinationKind::File, DestinationKind::Whip};

// Extra key/value settings per encoder family; values are strings or std::int64_t, as each entry
// spells out.
constexpr std::array<ExtraEncoderSetting, 1> kAmdAv1Extra{{{"preset", "balanced"}}};
constexpr std::array<ExtraEncoderSetting, 3> kNvencAv1Extra{
    {{"preset", "p4"}, {"tune", "hq"}, {"multipass", "qres"}}};
constexpr std::array<ExtraEncoderSetting, 1> kQsvAv1Extra{{{"target_usage", "TU4"}}};
constexpr std::array<ExtraEncoderSetting, 1> kVaapiExtra{{{"low_power", std::int64_t{1}}}};
constexpr std::array<ExtraEncoderSetting, 2> kAmdH264Extra{
    {{"preset", "balanced"}, {"profile", "high"}}};
constexpr std::array<ExtraEncoderSetting, 4> kNvencH264Extra{
    {{"preset", "p4"}, {"tune", "hq"}, {"multipass", "qres"}, {"profile", "high"}}};
constexpr std::array<ExtraEncoderSetting, 2> kQsvH264Extra{
    {{"target_usage", "TU4"}, {"profile", "high"}}};
constexpr std::array<ExtraEncoderSetting, 1> kAppleExtra{{{"profile", "high"}}};
constexpr std::array<ExtraEncoderSetting, 1> kSvtAv1Extra{{{"preset", std::int64_t{12}}}};

// SVT-AV1 1.4 returns its first packet only after 10 frames at 3 fps and a 2-s keyframe
// interval, after 36 to 39 frames with a longer interval or at 10 fps and above (measured
// with libobs 29 at 320x180, preset 12), and holds that many from then on: at 1/1, 2/1 and
// 1/2 fps, and at 3 or 5 fps with a keyframe every 5 s or more, libobs ended it 5 to 20 s
// into the recording. Its low-delay structure returns each frame's packet once the next
// frame is in (2 frames before the first), at every keyframe interval. Below 16 fps the
// default structure's ~40 frames could span more than half of libobs's 5 s, which a busy
// machine's slower encoding would eat into; the low delay is kept to those rates, where it
// is needed. At 2/5 fps its first packet waits for 3 frames, 5 s: libobs ended it in 2 of 2
// runs; at 1/2 fps 4 s, which held in every run (60 s each).
constexpr std::array<ExtraEncoderSetting, 1> kSvtAv1LowRateSettings{
    {{"ffmpeg_opts", "svtav1-params=pred-struct=1"}}};
// settings_below is 16/1, so only rates strictly slower than 16 fps get the low-delay setting.
constexpr LowFrameRates kSvtAv1LowFrameRates{{16, 1}, kSvtAv1LowRateSettings, {1, 2}};

// Every video row uses this one encoder name.
constexpr std::string_view kVideoEncoderName = "recording-video";

// Puts the arguments into the profile's field order. low_frame_rates defaults to null, so a row
// has no rate-dependent settings unless one is passed.
constexpr VideoEncoderProfile video_row(std::uint32_t rank, std::string_view id,
                                        std::string_view label, VideoTier family,
                                        std::span<const DestinationKind> destinations,
                                        bool cbr_allowed, NumericFieldSpec quality_spec,
                                        std::span<const ExtraEncoderSetting> extra,
                                        const LowFrameRates* low_frame_rates = nullptr) {
  return {kVideoBitrate,     quality_spec, kKeyframe, id,     label,       destinations,
          kVideoEncoderName, extra,        rank,      family, cbr_allowed, low_frame_rates};
}

// Each rank equals the row's position, 1 to 13. AV1 rows allow File only, H.264 rows allow all
// three destinations, and the four VAAPI rows disallow CBR.
constexpr std::array<VideoEncoderProfile, 13> kVideoProfiles{
    video_row(1, "av1_texture_amf", "AMD AV1", VideoTier::Av1Hardware, kFileOnly, true,
              quality("cqp", 24, 63), kAmdAv1Extra),
    video_row(2, "obs_nvenc_av1_tex", "NVIDIA AV1", VideoTier::Av1Hardware, kFileOnly, true,
              quality("cqp", 24, 63), kNvencAv1Extra),
    video_row(3, "obs_qsv11_av1", "Intel Quick Sync AV1", VideoTier::Av1Hardware, kFileOnly, true,
              quality("cqp", 24, 63), kQsvAv1Extra),
    video_row(4, "av1_ffmpeg_vaapi_tex", "VAAPI AV1 Texture", VideoTier::Av1Hardware, kFileOnly,
              false, quality("qp", 20, 51), kVaapiExtra),
    video_row(5, "av1_ffmpeg_vaapi", "VAAPI AV1", VideoTier::Av1Hardware, kFileOnly, false,
              quality("qp", 20, 51), kVaapiExtra),
    video_row(6, "h264_texture_amf", "AMD H.264", VideoTier::H264Hardware, kAllDestinations, true,
              quality("cqp", 20, 51), kAmdH264Extra),
    video_row(7, "obs_nvenc_h264_tex", "NVIDIA H.264", VideoTier::H264Hardware, kAllDestinations,
              true, quality("cqp", 20, 51), kNvencH264Extra),
    video_row(8, "obs_qsv11_v2", "Intel Quick Sync H.264", VideoTier::H264Hardware,
              kAllDestinations, true, quality("cqp", 20, 51), kQsvH264Extra),
    video_row(9, "ffmpeg_vaapi_tex", "VAAPI H.264 Texture", VideoTier::H264Hardware,
              kAllDestinations, false, quality("qp", 20, 51), kVaapiExtra),
    video_row(10, "ffmpeg_vaapi", "VAAPI H.264", VideoTier::H264Hardware, kAllDestinations, false,
              quality("qp", 20, 51), kVaapiExtra),
    video_row(11, "com.apple.videotoolbox.videoencoder.ave.avc", "Apple Silicon H.264",
              VideoTier::H264Hardware, kAllDestinations, true,
              quality("quality", 65, 100, kHigherIsBetter), kAppleExtra),
    video_row(12, "com.apple.videotoolbox.videoencoder.h264", "Apple VideoToolbox H.264",
              VideoTier::H264Hardware, kAllDestinations, true,
              quality("quality", 65, 100, kHigherIsBetter), kAppleExtra),
    video_row(13, "ffmpeg_svt_av1", "SVT-AV1", VideoTier::SvtAv1Software, kFileOnly, true,
              quality("cqp", 32, 63), kSvtAv1Extra, &kSvtAv1LowFrameRates),
};

// The audio bitrate field, taking only its default from the caller; its other numbers are 32, 512
// and 16.
constexpr NumericFieldSpec audio_bitrate(std::uint32_t default_value) {
  return {"bitrate_kbps",
          "Bitrate",
          "Target audio bitrate in kilobits per second.",
          "bitrate",
          default_value,
          32,
          512,
          16};
}

// AAC allows File and Stream and Opus allows File and Whip, so no single audio row covers both
// Stream and Whip.
constexpr std::array<AudioEncoderProfile, 2> kAudioProfiles{{
    {audio_bitrate(160),
     "ffmpeg_aac",
     "FFmpeg AAC",
     kFileAndStream,
     "recording-aac",
     {},
     AudioCodec::Aac,
     EncoderTier::Software},
    {audio_bitrate(128),
     "ffmpeg_opus",
     "FFmpeg Opus",
     kFileAndWhip,
     "recording-opus",
     {},
     AudioCodec::Opus,
     EncoderTier::Software},
}};

bool contains(std::span<const DestinationKind> destinations, DestinationKind destination) {
  return std::ranges::find(destinations, destination) != destinations.end();
}

}  // namespace

// The switch names every tier; "Unknown" is reached only by a value outside the enumerators.
std::string_view video_tier_name(VideoTier tier) {
  switch (tier) {
    case VideoTier::Av1Hardware: return "Av1Hardware";
    case VideoTier::H264Hardware: return "H264Hardware";
    case VideoTier::SvtAv1Software: return "SvtAv1Software";
  }
  return "Unknown";
}

// Compares num/den fractions by cross-multiplying in 64 bits, so two 32-bit products cannot
// overflow. For example, 30000/1001 against 16/1 gives 30000 against 16016, which is not slower.
// 15/1 against 16/1 gives 15 < 16, which is slower. Equal rates are never slower.
bool slower_than(FrameRate rate, FrameRate than) {
  return std::uint64_t{rate.num} * than.den < std::uint64_t{than.num} * rate.den;
}

bool VideoEncoderProfile::allows(DestinationKind destination) const {
  return contains(destinations, destination);
}

// Returns an empty span for a row without low_frame_rates, or at or above its threshold: SVT-AV1
// at 10/1 gets the low-delay option, at 16/1 it gets none.
std::span<const ExtraEncoderSetting> VideoEncoderProfile::frame_rate_settings(
    FrameRate rate) const {
  if (low_frame_rates == nullptr || !slower_than(rate, low_frame_rates->settings_below)) return {};
  return low_frame_rates->settings;
}

bool AudioEncoderProfile::allows(DestinationKind destination) const {
  return contains(destinations, destination);
}

// Table order is rank order, with hardware AV1 first and SVT-AV1 last.
std::span<const VideoEncoderProfile> video_encoder_profiles() {
  return kVideoProfiles;
}
std::span<const AudioEncoderProfile> audio_encoder_profiles() {
  return kAudioProfiles;
}

}  // namespace recorder
