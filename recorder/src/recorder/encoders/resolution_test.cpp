/*
 * Tests encoder resolution against capabilities built through a fake libobs backend, so only the
 * ids handed to `offered` count as registered. Covers the automatic bitrate arithmetic and its
 * saturation, bounds checks and their messages, the capability list and its failure path, and
 * resolve_encoders. For resolve_encoders it checks the automatic choice per destination, a table
 * of settings with the diagnostics each must produce, the Opus rule, and SVT-AV1's frame-rate
 * limit and low-delay settings.
 */
#include "recorder/encoders/resolution.h"

#include <gtest/gtest.h>

#include <limits>

#include "recorder/testing/fakes.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using tt::DestinationKind;
using tt::DiagnosticCode;

// Builds capabilities through encoder_capabilities, as production does, so ids outside the table
// are dropped. value() throws if the fake listing fails.
tt::EncoderCapabilities offered(std::vector<std::string> video, std::vector<std::string> audio) {
  auto obs = std::make_shared<testing::FakeObs>();
  obs->video_encoders = std::move(video);
  obs->audio_encoders = std::move(audio);
  testing::FakeBackend backend(obs);
  return encoder_capabilities(backend).value();
}

// Finds a row in the real table by id and throws for an unknown id, so a renamed row fails loudly
// instead of being read as garbage.
const VideoEncoderProfile& row(std::string_view id) {
  for (const auto& profile : video_encoder_profiles()) {
    if (profile.id == id) return profile;
  }
  throw std::logic_error("no such row");
}

TEST(AutomaticBitrate, FollowsThePixelRateToTheNearestStep) {
  struct Case {
    std::uint32_t width, height, fps_num, fps_den, want;
  };
  // NVIDIA H.264 uses factor 80 and step 250. For example, 1280x720 at 30/1 is 27,648,000
  // pixels/s, 2211 kbps raw, 2336 after adding half a step, and 2250 after cutting to the step. A
  // zero denominator counts as 1, and 1x1 at 1/1 rounds to 0 and is raised to 250.
  const Case cases[] = {
      {1920, 1080, 60, 1, 10000}, {1280, 720, 30, 1, 2250},   {3840, 2160, 60, 1, 39750},
      {320, 240, 30, 1, 250},     {1920, 1080, 60, 0, 10000}, {1, 1, 1, 1, 250},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automatic_bitrate_kbps(row("obs_nvenc_h264_tex"),
                                     {c.width, c.height, c.fps_num, c.fps_den}),
              c.want)
        << c.width << "x" << c.height << "@" << c.fps_num << "/" << c.fps_den;
  }
}

TEST(AutomaticBitrate, SaturatesInsteadOfWrappingForHugeSizes) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // kMax squared still fits in 64 bits, but multiplying by kMax again overflows, so the result
  // saturates and clamps to the 100000 ceiling. SVT-AV1 covers the factor-50 family.
  EXPECT_EQ(automatic_bitrate_kbps(row("obs_nvenc_h264_tex"), {kMax, kMax, kMax, 1}), 100000u);
  EXPECT_EQ(automatic_bitrate_kbps(row("ffmpeg_svt_av1"), {kMax, kMax, kMax, 1}), 100000u);
}

TEST(NumericBounds, AcceptOnlyNonZeroStepMultiplesWithinRange) {
  const auto& bitrate = row("ffmpeg_svt_av1").bitrate;
  // 6000 is a multiple of 250 inside 250..100000. 6100 is not a multiple, 0 is always refused, and
  // 100250 is above the maximum.
  EXPECT_TRUE(numeric_value_accepted(bitrate, 6000));
  EXPECT_FALSE(numeric_value_accepted(bitrate, 6100));
  EXPECT_FALSE(numeric_value_accepted(bitrate, 0));
  EXPECT_FALSE(numeric_value_accepted(bitrate, 100250));
  EXPECT_EQ(numeric_bounds_message(bitrate),
            "Bitrate must be between 250 and 100000 in steps of 250");
}

TEST(EncoderCapabilities, OfferOnlyRegisteredRowsInTableOrder) {
  // The backend lists SVT-AV1 before NVIDIA H.264 and adds ids the table lacks. The result drops
  // obs_x264 and ffmpeg_flac and follows table order, so NVIDIA H.264 (rank 7) comes first and AAC
  // comes before Opus.
  auto caps = offered({"obs_x264", "ffmpeg_svt_av1", "obs_nvenc_h264_tex"},
                      {"ffmpeg_opus", "ffmpeg_aac", "ffmpeg_flac"});
  ASSERT_EQ(caps.video.size(), 2u);
  EXPECT_EQ(caps.video[0].id, "obs_nvenc_h264_tex");
  EXPECT_EQ(caps.video[0].codec, tt::VideoCodec::H264);
  EXPECT_EQ(caps.video[0].tier, tt::EncoderTier::Hardware);
  EXPECT_EQ(caps.video[0].preference_rank, 7u);
  EXPECT_EQ(caps.video[1].id, "ffmpeg_svt_av1");
  EXPECT_EQ(caps.video[1].name, "SVT-AV1");
  EXPECT_EQ(caps.video[1].codec, tt::VideoCodec::Av1);
  EXPECT_EQ(caps.video[1].tier, tt::EncoderTier::Software);
  EXPECT_EQ(caps.video[1].rate_control_modes,
            (std::vector{tt::RateControlMode::Cbr, tt::RateControlMode::Quality}));
  // Each video row has three descriptors, in the order bitrate, quality, keyframe, so index 1 is
  // the quality level.
  ASSERT_EQ(caps.video[1].settings.size(), 3u);
  EXPECT_EQ(caps.video[1].settings[1].id, "quality_level");
  ASSERT_EQ(caps.audio.size(), 2u);
  EXPECT_EQ(caps.audio[0].id, "ffmpeg_aac");
  EXPECT_EQ(caps.audio[1].codec, tt::AudioCodec::Opus);
  EXPECT_EQ(caps.audio[1].settings.size(), 1u);
}

TEST(EncoderCapabilities, AFailedListingIsTheCapabilityError) {
  auto obs = std::make_shared<testing::FakeObs>();
  // Only the video listing fails. The error text is the VideoEncoders kind's prefix followed by
  // the backend's own error.
  obs->fail_video_encoders = true;
  testing::FakeBackend backend(obs);
  auto caps = encoder_capabilities(backend);
  ASSERT_FALSE(caps);
  EXPECT_EQ(
      caps.error().to_string(),
      "failed to enumerate registered video encoders: OBS Error: Runtime channel error: gone");
}

TEST(SettingDescriptor, DescribesAnIntegerRange) {
  auto descriptor = setting_descriptor(row("ffmpeg_svt_av1").keyframe);
  EXPECT_EQ(descriptor.id, "keyframe_interval_seconds");
  EXPECT_EQ(descriptor.label, "Keyframe interval");
  EXPECT_EQ(descriptor.value_kind, tt::SettingValueKind::Int);
  EXPECT_TRUE(descriptor.allowed_values.empty());
  ASSERT_TRUE(descriptor.default_value);
  // SVT-AV1's default keyframe interval of 2, reported as an int64 setting value.
  EXPECT_EQ(*descriptor.default_value, tt::SettingValue{std::int64_t{2}});
}

// ---------------------------------------------------------------------------------------
// resolve_encoders: a table of settings and what they resolve to.

tt::EncoderSettings auto_encoders() {
  // A default EncoderSettings, which the tests below rely on behaving as automatic for every
  // selection and number.
  return {};
}

tt::EncoderSettings video_id(std::string id) {
  auto settings = auto_encoders();
  settings.video.selection = tt::encoder_selection::Id{std::move(id)};
  return settings;
}

// A diagnostic reduced to its path and code, so the tables compare without message text.
struct Expect {
  std::string path;
  DiagnosticCode code;
};

std::vector<Expect> codes_of(const Diagnostics& diagnostics) {
  std::vector<Expect> out;
  for (const auto& d : diagnostics) out.push_back({d.path, d.code});
  return out;
}

// EXPECT_EQ on vectors of Expect needs this equality, and PrintTo makes a failed comparison
// readable.
bool operator==(const Expect& a, const Expect& b) {
  return a.path == b.path && a.code == b.code;
}
void PrintTo(const Expect& e, std::ostream* os) {
  *os << e.path << "#" << static_cast<int>(e.code);
}

// For an H.264 hardware row, 1080p at 60/1 makes the automatic CBR bitrate 10000 kbps.
constexpr OutputVideoFormat k1080p60{1920, 1080, 60, 1};

TEST(ResolveEncoders, AutoOnAStreamSkipsFileOnlyRows) {
  // obs_nvenc_av1_tex comes first in the table but feeds only files, so the stream takes
  // obs_nvenc_h264_tex with automatic CBR. A stream also gets 0 audio tracks whatever the declared
  // count.
  auto caps = offered({"obs_nvenc_av1_tex", "obs_nvenc_h264_tex"}, {"ffmpeg_aac"});
  auto plan = resolve_encoders(auto_encoders(), caps, DestinationKind::Stream, k1080p60, 1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->video->id, "obs_nvenc_h264_tex");
  EXPECT_EQ(plan->rate_control, (tt::ResolvedRateControl{tt::resolved_rate_control::Cbr{10000}}));
  EXPECT_EQ(plan->keyframe_interval_seconds, 2u);
  EXPECT_EQ(plan->audio->id, "ffmpeg_aac");
  EXPECT_EQ(plan->audio_bitrate_kbps, 160u);
  EXPECT_EQ(plan->audio_tracks, 0u);
}

TEST(ResolveEncoders, AutoOnAFileChoosesConstantQuality) {
  auto caps = offered({"obs_nvenc_h264_tex"}, {"ffmpeg_aac"});
  // On a file, automatic rate control is constant quality at the row default: 20 for NVIDIA H.264
  // and 65 on Apple's 0-100 scale. The 3 declared sources become 3 tracks.
  auto plan = resolve_encoders(auto_encoders(), caps, DestinationKind::File, k1080p60, 3);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->rate_control, (tt::ResolvedRateControl{tt::resolved_rate_control::Quality{20}}));
  EXPECT_EQ(plan->audio_tracks, 3u);
  auto apple = offered({"com.apple.videotoolbox.videoencoder.h264"}, {"ffmpeg_aac"});
  auto apple_plan = resolve_encoders(auto_encoders(), apple, DestinationKind::File, k1080p60, 0);
  ASSERT_TRUE(apple_plan);
  EXPECT_EQ(apple_plan->rate_control,
            (tt::ResolvedRateControl{tt::resolved_rate_control::Quality{65}}));
}

TEST(ResolveEncoders, WithoutAGpuOnlySvtAv1CanRecordAndStreamingHasNoVideoEncoder) {
  // ffmpeg_aom_av1 and obs_x264 are not table rows, so only SVT-AV1 is offered. It feeds files
  // only, so the stream has no video row; that is its one diagnostic, since AAC can serve the
  // stream.
  auto caps =
      offered({"ffmpeg_svt_av1", "ffmpeg_aom_av1", "obs_x264"}, {"ffmpeg_aac", "ffmpeg_opus"});
  auto file = resolve_encoders(auto_encoders(), caps, DestinationKind::File, k1080p60, 1);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->video->id, "ffmpeg_svt_av1");
  EXPECT_EQ(file->rate_control, (tt::ResolvedRateControl{tt::resolved_rate_control::Quality{32}}));
  auto stream = resolve_encoders(auto_encoders(), caps, DestinationKind::Stream, k1080p60, 1);
  ASSERT_FALSE(stream);
  EXPECT_EQ(
      codes_of(stream.error()),
      (std::vector<Expect>{{"encoders.video.selection", DiagnosticCode::VideoEncoderUnavailable}}));
  EXPECT_EQ(stream.error()[0].message, "no compatible video encoder is available");
}

struct TableCase {
  std::string name;
  tt::EncoderSettings settings;
  DestinationKind destination;
  std::size_t sources;
  std::vector<Expect> want;
};

// The offered set mixes file-only NVIDIA AV1, a CBR row and the non-CBR VAAPI row, so the cases
// can name each kind.
TEST(ResolveEncoders, DiagnosticsTable) {
  auto caps = offered({"obs_nvenc_av1_tex", "obs_nvenc_h264_tex", "ffmpeg_vaapi"},
                      {"ffmpeg_aac", "ffmpeg_opus"});
  // Takes the settings by value, applies one change and returns the copy, so each case starts from
  // a fresh base.
  auto with = [](tt::EncoderSettings s, auto change) {
    change(s);
    return s;
  };
  using namespace tt;
  // AV1 named on a stream is incompatible, and the keyframe of 21 is over its maximum of 20; both
  // are reported. An unknown id and an unregistered table row are both unavailable. VAAPI refuses
  // CBR but takes quality even on a stream; NVIDIA takes quality only on a file. AAC on WHIP is
  // both incompatible and not Opus. Audio 100 is not a multiple of 16, 16 is below 32, and 96
  // passes. Five sources is the limit; six exceeds it.
  const std::vector<TableCase> cases = {
      {"av1 by id on a stream, still checks keyframe",
       with(video_id("obs_nvenc_av1_tex"),
            [](auto& s) { s.video.keyframe_interval_seconds = numeric_setting::Value{21}; }),
       DestinationKind::Stream,
       1,
       {{"encoders.video.selection", DiagnosticCode::VideoEncoderIncompatible},
        {"encoders.video.keyframe_interval_seconds", DiagnosticCode::InvalidNumericValue}}},
      {"unknown id",
       video_id("nonexistent"),
       DestinationKind::File,
       1,
       {{"encoders.video.selection", DiagnosticCode::VideoEncoderUnavailable}}},
      {"unregistered row by id",
       video_id("h264_texture_amf"),
       DestinationKind::File,
       1,
       {{"encoders.video.selection", DiagnosticCode::VideoEncoderUnavailable}}},
      {"cbr on vaapi",
       with(video_id("ffmpeg_vaapi"),
            [](auto& s) { s.video.rate_control = rate_control_setting::Cbr{}; }),
       DestinationKind::Stream,
       1,
       {{"encoders.video.rate_control", DiagnosticCode::RateControlUnsupported}}},
      {"quality on vaapi streams",
       with(video_id("ffmpeg_vaapi"),
            [](auto& s) { s.video.rate_control = rate_control_setting::Quality{}; }),
       DestinationKind::Stream,
       1,
       {}},
      {"quality on nvenc streams",
       with(video_id("obs_nvenc_h264_tex"),
            [](auto& s) { s.video.rate_control = rate_control_setting::Quality{}; }),
       DestinationKind::Stream,
       1,
       {{"encoders.video.rate_control", DiagnosticCode::RateControlUnsupported}}},
      {"quality on nvenc file",
       with(video_id("obs_nvenc_h264_tex"),
            [](auto& s) { s.video.rate_control = rate_control_setting::Quality{}; }),
       DestinationKind::File,
       1,
       {}},
      {"cbr 6100",
       with(video_id("obs_nvenc_h264_tex"),
            [](auto& s) {
              // 6100 is not a multiple of the 250 step, so the CBR bitrate is refused under its
              // own path.
              s.video.rate_control = rate_control_setting::Cbr{numeric_setting::Value{6100}};
            }),
       DestinationKind::Stream,
       1,
       {{"encoders.video.rate_control.bitrate_kbps", DiagnosticCode::InvalidNumericValue}}},
      {"quality level 64 on av1",
       with(video_id("obs_nvenc_av1_tex"),
            [](auto& s) {
              // 64 is one above NVIDIA AV1's quality maximum of 63.
              s.video.rate_control = rate_control_setting::Quality{numeric_setting::Value{64}};
            }),
       DestinationKind::File,
       1,
       {{"encoders.video.rate_control.level", DiagnosticCode::InvalidNumericValue}}},
      {"aac by id on whip",
       with(auto_encoders(),
            [](auto& s) { s.audio.selection = encoder_selection::Id{"ffmpeg_aac"}; }),
       DestinationKind::Whip,
       1,
       {{"encoders.audio.selection", DiagnosticCode::AudioEncoderIncompatible},
        {"encoders.audio.selection", DiagnosticCode::WhipRequiresOpus}}},
      {"audio bitrate 100",
       with(auto_encoders(), [](auto& s) { s.audio.bitrate_kbps = numeric_setting::Value{100}; }),
       DestinationKind::File,
       1,
       {{"encoders.audio.bitrate_kbps", DiagnosticCode::InvalidNumericValue}}},
      {"audio bitrate 16",
       with(auto_encoders(), [](auto& s) { s.audio.bitrate_kbps = numeric_setting::Value{16}; }),
       DestinationKind::File,
       1,
       {{"encoders.audio.bitrate_kbps", DiagnosticCode::InvalidNumericValue}}},
      {"audio bitrate 96",
       with(auto_encoders(), [](auto& s) { s.audio.bitrate_kbps = numeric_setting::Value{96}; }),
       DestinationKind::File,
       1,
       {}},
      {"five sources", auto_encoders(), DestinationKind::File, 5, {}},
      {"six sources",
       auto_encoders(),
       DestinationKind::File,
       6,
       {{"audio.sources", DiagnosticCode::AudioSourceLimitExceeded}}},
  };
  // Every case runs against the same capabilities and k1080p60, and the expected diagnostics must
  // match in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = resolve_encoders(c.settings, caps, c.destination, k1080p60, c.sources);
    if (c.want.empty()) {
      // On an unexpected failure, the first diagnostic's message is printed to explain it.
      EXPECT_TRUE(plan) << (plan ? "" : plan.error()[0].message);
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(codes_of(plan.error()), c.want);
    }
  }
}

// Keyframe 21 and six sources fail together. The messages come in resolve_encoders' checking
// order, the keyframe interval before the source limit.
TEST(ResolveEncoders, MessagesNameTheBoundsAndTheLimit) {
  auto caps = offered({"obs_nvenc_h264_tex"}, {"ffmpeg_aac"});
  auto settings = video_id("obs_nvenc_h264_tex");
  settings.video.keyframe_interval_seconds = tt::numeric_setting::Value{21};
  auto plan = resolve_encoders(settings, caps, DestinationKind::File, k1080p60, 6);
  ASSERT_FALSE(plan);
  ASSERT_EQ(plan.error().size(), 2u);
  EXPECT_EQ(plan.error()[0].message, "Keyframe interval must be between 1 and 20 in steps of 1");
  EXPECT_EQ(plan.error()[1].message, "at most 5 audio sources can be declared");
}

TEST(ResolveEncoders, OpusOnlyCannotServeAStream) {
  // Only Opus is registered, and Opus does not feed Stream, so the stream finds no audio row while
  // WHIP takes Opus.
  auto caps = offered({"obs_nvenc_h264_tex"}, {"ffmpeg_opus"});
  auto stream = resolve_encoders(auto_encoders(), caps, DestinationKind::Stream, k1080p60, 1);
  ASSERT_FALSE(stream);
  EXPECT_EQ(
      codes_of(stream.error()),
      (std::vector<Expect>{{"encoders.audio.selection", DiagnosticCode::AudioEncoderUnavailable}}));
  auto whip = resolve_encoders(auto_encoders(), caps, DestinationKind::Whip, k1080p60, 1);
  ASSERT_TRUE(whip);
  EXPECT_EQ(whip->audio->id, "ffmpeg_opus");
}

// SVT-AV1 holds frames before it returns them, and libobs ends an encoder whose held frames
// span more than 5 s: slow rates get its low-delay structure, and rates it cannot keep
// within the bound even so are refused at video.fps.
TEST(ResolveEncoders, SvtAv1FrameRates) {
  struct Case {
    FrameRate rate;
    bool accepted;
    bool low_delay;
  };
  // The slowest accepted rate is 1/2, so 1/3, 2/5 and 1/1000 are refused, while 1/2 and 2/4, equal
  // in value, pass. The low-delay setting applies through 31/2 and is absent from 16/1 upward,
  // 120/2 included.
  const Case cases[] = {
      {{1, 3}, false, false},       {{2, 5}, false, false},  {{1, 1000}, false, false},
      {{1, 2}, true, true},         {{2, 4}, true, true},    {{1, 1}, true, true},
      {{2, 1}, true, true},         {{3, 1}, true, true},    {{15, 1}, true, true},
      {{31, 2}, true, true},        {{16, 1}, true, false},  {{30, 1}, true, false},
      {{60000, 1001}, true, false}, {{120, 2}, true, false}, {{240, 1}, true, false},
  };
  // SVT-AV1 is the only video row offered, so automatic choice on a file always lands on it.
  auto caps = offered({"ffmpeg_svt_av1"}, {"ffmpeg_aac"});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate.num << "/" << c.rate.den);
    auto plan = resolve_encoders(auto_encoders(), caps, DestinationKind::File,
                                 OutputVideoFormat{320, 180, c.rate.num, c.rate.den}, 1);
    if (!c.accepted) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(codes_of(plan.error()),
                (std::vector<Expect>{{"video.fps", DiagnosticCode::InvalidFps}}));
      // Every refused case yields this same single diagnostic and message.
      EXPECT_EQ(plan.error()[0].message, "fps must be at least 1/2 for the SVT-AV1 video encoder");
      continue;
    }
    ASSERT_TRUE(plan) << plan.error()[0].message;
    EXPECT_EQ(plan->frame_rate.num, c.rate.num);
    EXPECT_EQ(plan->frame_rate.den, c.rate.den);
    // frame_rate_settings reads the plan's unreduced rate, the same value that was checked against
    // the slowest rate.
    const auto settings = plan->video->frame_rate_settings(plan->frame_rate);
    if (!c.low_delay) {
      EXPECT_TRUE(settings.empty());
      continue;
    }
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].obs_key, "ffmpeg_opts");
    // The low-delay structure is passed as one ffmpeg_opts text setting.
    EXPECT_EQ(std::get<std::string_view>(settings[0].value), "svtav1-params=pred-struct=1");
  }
}

// NVIDIA H.264 has no low_frame_rates, so even 1/10 is accepted and no frame-rate settings apply.
TEST(ResolveEncoders, RowsWithoutAMeasuredLimitTakeEveryRate) {
  auto caps = offered({"obs_nvenc_h264_tex"}, {"ffmpeg_aac"});
  auto plan = resolve_encoders(auto_encoders(), caps, DestinationKind::File,
                               OutputVideoFormat{320, 180, 1, 10}, 1);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->video->frame_rate_settings(plan->frame_rate).empty());
}

// assemble_resolved_encoders copies the ids and reports the labels as names; AAC's bitrate is its
// default of 160.
TEST(ResolveEncoders, AssembledSettingsUseLabelsAsNames) {
  auto caps = offered({"ffmpeg_svt_av1"}, {"ffmpeg_aac"});
  auto plan = resolve_encoders(auto_encoders(), caps, DestinationKind::File, k1080p60, 1);
  ASSERT_TRUE(plan);
  auto resolved = assemble_resolved_encoders(*plan);
  EXPECT_EQ(resolved.video.id, "ffmpeg_svt_av1");
  EXPECT_EQ(resolved.video.name, "SVT-AV1");
  EXPECT_EQ(resolved.audio.name, "FFmpeg AAC");
  EXPECT_EQ(resolved.audio.bitrate_kbps, 160u);
}

}  // namespace
}  // namespace recorder
