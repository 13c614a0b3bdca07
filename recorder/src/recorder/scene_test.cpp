// Scene preparation and output control of the Recorder with libobs started for real inside
// the display harness (Xvfb 1280x720, openbox, PulseAudio with a null sink, xclock).
#include "recorder/scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <obs/obs.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "lumbra/obs_test_support.h"
#include "recorder/recorder.h"
#include "recorder/testing/media_probe.h"
#include "tolvar_transport/error_code.h"
// Xlib's macros clash with other headers: last.
#include "platform/x11_test_windows.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;
using namespace std::chrono_literals;

// Each mask is the master bit 1 plus bit position + 1 when the output has tracks: position 0 gives
// 1 + 2 = 3, position 1 gives 1 + 4 = 5, position 2 gives 1 + 8 = 9. With no tracks, every source
// gets only the master bit, 1.
TEST(AudioSourceMixers, FileTracksGiveEachSourceItsOwnMixBesideTheMaster) {
  EXPECT_EQ(audio_source_mixers(0, 3), 3u);
  EXPECT_EQ(audio_source_mixers(1, 3), 5u);
  EXPECT_EQ(audio_source_mixers(2, 3), 9u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(audio_source_mixers(i, 0), 1u);
}

// Each test gets a fresh Recorder built from the first probed monitor's size and the preferred
// adapter, plus its own output directory named after the test so files from different tests never
// collide.
class RecorderPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<platform::Platform> platform = platform::make_linux_platform();
    auto probe = platform::probe_platform(*platform);
    // A fatal failure here ends SetUp, and gtest then skips the test body, so the tests never
    // reach a null `recorder_`.
    ASSERT_TRUE(probe) << probe.error().to_string();
    // This relies on the probe reporting at least one monitor; the harness provides a single
    // 1280x720 screen, which the later size checks expect.
    const auto& monitor = probe->monitors.front();
    InitialVideoConfig video{monitor.width,
                             monitor.height,
                             monitor.width,
                             monitor.height,
                             30,
                             1,
                             probe->preferred_adapter.index};
    auto config_dir = testing::recording_dir("obs-config");
    auto built = build_recorder(video, std::move(*probe), config_dir, platform);
    ASSERT_TRUE(built) << built.error().to_string();
    recorder_ = std::move(*built);
    dir_ = testing::recording_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // On an error, or on an outcome that is not Prepared (such as Invalid), this records a non-fatal
  // failure and returns a default Prepared, so the test runs on and its later expectations fail
  // instead of crashing.
  prepare_outcome::Prepared prepare(const tt::RecorderSettings& settings) {
    auto outcome = recorder_->prepare(settings);
    EXPECT_TRUE(outcome) << outcome.error().to_string();
    if (!outcome) return {};
    auto* prepared = std::get_if<prepare_outcome::Prepared>(&*outcome);
    EXPECT_NE(prepared, nullptr);
    return prepared ? *prepared : prepare_outcome::Prepared{};
  }

  // Starts with the stop watch in place, records `duration` from the first video packet on
  // (an encoder starts late on a busy machine), stops and waits for the drain; keeps how long
  // the output ran.
  StopOutcome record(std::chrono::milliseconds duration) {
    // The receivers are taken before start() so that wait_for_output_stop at the end can see every
    // stop, deactivate and released signal the output emits.
    auto receivers = recorder_->stop_signal_receivers();
    EXPECT_TRUE(receivers) << receivers.error().to_string();
    // The promise and the once_flag are held by shared_ptr and captured by value, so the callback
    // keeps them alive. call_once matters because every video packet reaches this lambda, and a
    // second set_value on a promise throws std::future_error.
    auto first_video = std::make_shared<std::promise<void>>();
    auto video_came = first_video->get_future();
    // The registration lives in `tap` while the output runs and is dropped only after the drain,
    // so no packet callback can fire once `first_video` stops being waited on.
    std::optional<lumbra::PacketCallbackRegistration> tap;
    {
      auto registration = recorder_->add_output_packet_callback(
          [first_video, once = std::make_shared<std::once_flag>()](
              const lumbra::EncodedPacket& packet, const lumbra::EncodedPacketTiming*) {
            if (packet.type != OBS_ENCODER_VIDEO) return;
            std::call_once(*once, [&] { first_video->set_value(); });
          });
      EXPECT_TRUE(registration) << registration.error().to_string();
      if (registration) tap.emplace(std::move(*registration));
    }
    // The clock starts before start() so that `ran_for_` covers encoder start-up, the recording
    // and the drain; it is only ever used as an upper bound.
    const auto before_start = std::chrono::steady_clock::now();
    auto started = recorder_->start();
    EXPECT_TRUE(started) << started.error().to_string();
    // If no video packet arrives within 120 s, the failure is recorded but the test still sleeps,
    // stops and drains, so the output never stays running.
    EXPECT_EQ(video_came.wait_for(120s), std::future_status::ready) << "no video packet";
    std::this_thread::sleep_for(duration);
    auto stopped = recorder_->stop();
    EXPECT_TRUE(stopped) << stopped.error().to_string();
    auto outcome =
        wait_for_output_stop(receivers->stop, receivers->deactivate, receivers->released);
    // For example, asking for 2 s with a one-second encoder start-up and a short drain leaves
    // `ran_for_` a little over 3 s.
    ran_for_ = std::chrono::steady_clock::now() - before_start;
    tap.reset();
    recorder_->finish_stop();
    return outcome;
  }

  // The file lasts no longer than the output ran; how much of the `asked` time it holds
  // depends on how fast the encoder started on a busy machine, so only a bound below.
  void expect_duration_of_the_output(const testing::MediaInfo& media,
                                     std::chrono::duration<double> asked) {
    // With 2 s asked, the file must last more than 1.0 s, and no more than the measured run plus
    // 0.25 s of slack for container timestamps.
    EXPECT_GT(media.duration_seconds, asked.count() / 2);
    EXPECT_LE(media.duration_seconds, std::chrono::duration<double>(ran_for_).count() + 0.25);
  }

  std::unique_ptr<Recorder> recorder_;
  std::filesystem::path dir_;
  // Set by record() and read by expect_duration_of_the_output; it stays zero until a recording has
  // run.
  std::chrono::steady_clock::duration ran_for_{};
};

TEST_F(RecorderPipelineTest, PreparedMonitorSceneRecordsAv1AndOneAudioTrackPerSourcePlusMaster) {
  const auto file = dir_ / "monitor.mkv";
  // Two audio sources beside the screen capture: the scene status lists three sources, and the
  // file carries the master mix plus one track for each source, so three audio streams.
  auto prepared = prepare(testing::monitor_recording(file, 2));
  EXPECT_EQ(prepared.output_descriptor, "file:" + file.string());
  EXPECT_EQ(prepared.output_width, 1280u);
  EXPECT_EQ(prepared.output_height, 720u);
  EXPECT_TRUE(recorder_->stage().is_configured());
  ASSERT_TRUE(recorder_->stored_settings());
  // The first successful preparation stores settings revision 1; each later one increments it, as
  // the replacing test shows.
  EXPECT_EQ(recorder_->stored_settings()->revision.value, 1u);

  auto status = recorder_->scene_status();
  ASSERT_TRUE(status) << status.error().to_string();
  // The capture source comes first, with the target role, and the audio sources follow in order;
  // the source at index 2 is named desktop1.
  ASSERT_EQ(status->sources.size(), 3u);
  EXPECT_EQ(status->sources[0].kind, "xshm_input");
  EXPECT_EQ(status->sources[0].role, tt::SourceRole::Target);
  EXPECT_EQ(status->sources[0].name, "screen");
  EXPECT_TRUE(std::holds_alternative<tt::hook_status::Unsupported>(status->sources[0].hook));
  EXPECT_EQ(status->sources[1].kind, "pulse_output_capture");
  EXPECT_EQ(status->sources[1].role, tt::SourceRole::Audio);
  EXPECT_EQ(status->sources[2].name, "desktop1");
  EXPECT_GT(status->read_at_unix_ms, 0u);

  EXPECT_TRUE(record(2s).has_value());
  // After the drain, the stage returns to Configured with the same pipeline rather than dropping
  // it.
  EXPECT_TRUE(recorder_->stage().is_configured());

  auto media = testing::probe_media(file);
  ASSERT_EQ(media.count("video"), 1u);
  EXPECT_EQ(media.count("audio"), 3u);
  for (const auto& stream : media.streams) {
    if (stream.codec_type == "video") {
      EXPECT_EQ(stream.codec_name, "av1");
      EXPECT_EQ(stream.width, 1280);
      EXPECT_EQ(stream.height, 720);
    } else {
      EXPECT_EQ(stream.codec_name, "aac");
      EXPECT_EQ(stream.sample_rate, 48000);
      EXPECT_EQ(stream.channels, 2);
    }
  }
  expect_duration_of_the_output(media, 2s);
}

TEST_F(RecorderPipelineTest, ResolvedAudioFormatIsWhatTheFileCarries) {
  const auto file = dir_ / "mono.mkv";
  // A single audio source gives two audio streams, the master and its own track. Both must carry
  // the requested 44100 Hz mono, not the 48000 Hz stereo of the default settings.
  auto settings = testing::monitor_recording(file, 1);
  settings.audio.sample_rate = tt::sample_rate_setting::Hz{44100};
  settings.audio.channel_layout = tt::channel_layout_setting::Layout{tt::ChannelLayout::Mono};
  prepare(settings);
  EXPECT_TRUE(record(1s).has_value());
  auto media = testing::probe_media(file);
  ASSERT_EQ(media.count("audio"), 2u);
  for (const auto& stream : media.streams) {
    if (stream.codec_type != "audio") continue;
    EXPECT_EQ(stream.sample_rate, 44100);
    EXPECT_EQ(stream.channels, 1);
  }
}

TEST_F(RecorderPipelineTest, PreparingAgainReplacesThePipelineInTheSameScene) {
  // Three audio sources give four scene sources; preparing again with one gives two, with two
  // audio tracks (master plus one) and the same AV1 encoder.
  prepare(testing::monitor_recording(dir_ / "a.mkv", 3));
  auto first = recorder_->scene_status();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sources.size(), 4u);

  prepare(testing::monitor_recording(dir_ / "b.mkv", 1));
  EXPECT_EQ(recorder_->stored_settings()->revision.value, 2u);
  auto second = recorder_->scene_status();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sources.size(), 2u);
  PreparedPipeline* pipeline = recorder_->stage().pipeline();
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(pipeline->scene.items().size(), 2u);
  EXPECT_EQ(pipeline->encoders.audio_tracks, 2u);
  EXPECT_EQ(pipeline->encoders.video_encoder, "ffmpeg_svt_av1");

  // The first pipeline's output is gone for good: the context lists only the new one.
  auto* context = recorder_->backend().obs_context();
  ASSERT_NE(context, nullptr);
  // The outputs list is read under its shared mutex, since other threads may change it while the
  // test reads it.
  std::shared_lock lock(context->outputs()->mutex);
  ASSERT_EQ(context->outputs()->value.size(), 1u);
  EXPECT_EQ(context->outputs()->value[0]->as_ptr().get(), pipeline->output.as_ptr().get());
}

// libobs's own lists: the inputs and scenes alive in the process, whoever holds them.
std::pair<int, int> live_inputs_and_scenes() {
  std::pair<int, int> counts{0, 0};
  // A lambda without captures converts to the plain function pointer libobs expects; the void*
  // carries which counter to bump, and returning true continues the enumeration.
  auto count = [](void* counter, obs_source_t*) {
    ++*static_cast<int*>(counter);
    return true;
  };
  obs_enum_sources(count, &counts.first);
  obs_enum_scenes(count, &counts.second);
  return counts;
}

TEST_F(RecorderPipelineTest, ARecordedPipelineStaysUntilTheNextPreparationFreesIt) {
  prepare(testing::monitor_recording(dir_ / "first.mkv", 2));
  PreparedPipeline* first = recorder_->stage().pipeline();
  ASSERT_NE(first, nullptr);
  obs_output_t* first_output = first->output.as_ptr().get();
  // Recording does not free the pipeline: the output pointer stays the same afterwards, which is
  // what allows a second start().
  EXPECT_TRUE(record(1s).has_value());

  // Back in Configured with the same pipeline, so it could be started again.
  ASSERT_TRUE(recorder_->stage().is_configured());
  PreparedPipeline* kept = recorder_->stage().pipeline();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->output.as_ptr().get(), first_output);

  // The next preparation takes the recorded pipeline down: libobs keeps only the new inputs
  // (capture and one audio source) in the one scene, and the context only the new output.
  prepare(testing::monitor_recording(dir_ / "second.mkv", 1));
  // Two inputs and one scene means all three inputs of the first pipeline are gone, not merely
  // detached from the scene.
  EXPECT_EQ(live_inputs_and_scenes(), std::make_pair(2, 1));
  auto* context = recorder_->backend().obs_context();
  ASSERT_NE(context, nullptr);
  std::shared_lock lock(context->outputs()->mutex);
  ASSERT_EQ(context->outputs()->value.size(), 1u);
  EXPECT_EQ(context->outputs()->value[0]->as_ptr().get(),
            recorder_->stage().pipeline()->output.as_ptr().get());
}

TEST_F(RecorderPipelineTest, PreparingWhileRecordingIsRefusedAndChangesNothing) {
  // With only a path given, the default source set is used; start() succeeds here, so the output
  // is live for the refusals below.
  prepare(testing::monitor_recording(dir_ / "busy.mkv"));
  auto receivers = recorder_->stop_signal_receivers();
  ASSERT_TRUE(receivers);
  ASSERT_TRUE(recorder_->start());

  auto again = recorder_->prepare(testing::monitor_recording(dir_ / "other.mkv"));
  ASSERT_FALSE(again);
  EXPECT_EQ(tt::error_code_of(again.error()), tt::ErrorCode::InvalidState);
  EXPECT_EQ(again.error().to_string(), "error code: InvalidState: cannot prepare while recording");
  // The refused prepare keeps revision 1, so neither the stored settings nor the running pipeline
  // changed.
  EXPECT_EQ(recorder_->stored_settings()->revision.value, 1u);

  auto twice = recorder_->start();
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().to_string(), ::testing::HasSubstr("recorder is already recording"));

  auto stats = recorder_->stats();
  EXPECT_TRUE(stats) << stats.error().to_string();
  // Stopping and waiting for the drain here ensures the fixture tears down a Recorder whose output
  // has already stopped.
  ASSERT_TRUE(recorder_->stop());
  EXPECT_TRUE(wait_for_output_stop(receivers->stop, receivers->deactivate, receivers->released)
                  .has_value());
}

TEST_F(RecorderPipelineTest, StageRulesRefuseOperationsBeforePreparation) {
  // Without a prepare, the start, stop and scene_status calls each fail with InvalidState and a
  // distinct message.
  auto start = recorder_->start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().to_string(),
            "error code: InvalidState: recorder is not configured (call prepare first)");
  auto stop = recorder_->stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().to_string(),
            "error code: InvalidState: recorder is not currently recording");
  auto status = recorder_->scene_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "error code: InvalidState: recorder has no prepared scene");
}

TEST_F(RecorderPipelineTest, FramesCanBeCapturedBeforeAnyPreparation) {
  auto frame = recorder_->capture_frame({tt::FrameFormat::Bgra, tt::CaptureScale{64, 36}, 5000});
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 36u);
  EXPECT_GE(frame->stride, 64u * 4);
  // The pixels arrive as padded Base64 of stride * 36 bytes, which is 4 * ceil(n / 3) characters:
  // a stride of 256 gives 9216 bytes and 12288 characters.
  EXPECT_EQ(frame->data.size(), 4 * ((frame->stride * 36 + 2) / 3));
}

// Standard Base64 with padding, as capture_frame sends the pixels.
std::vector<std::uint8_t> from_base64(const std::string& text) {
  // Bits accumulate six per character, and a byte is emitted whenever eight or more are pending.
  // Four characters give 24 bits and three bytes; two characters followed by "==" give 12 bits,
  // one byte, with the leftover 4 bits dropped. Decoding stops at the first '='.
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    if ((count += 6) >= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> (count -= 8)));
  }
  return bytes;
}

TEST_F(RecorderPipelineTest, CapturedFramesShowTheScreenInTheFormatAndSizeAsked) {
  // A window of known colour over the top-left quarter of the 1280x720 screen, on top of
  // everything (override-redirect: the window manager leaves it alone).
  constexpr std::uint8_t kRed = 0xE0, kGreen = 0x40, kBlue = 0x10;
  platform::testing::TestWindows windows;
  windows.create({.override_redirect = true,
                  .x = 0,
                  .y = 0,
                  .width = 640,
                  .height = 360,
                  .background = kRed << 16 | kGreen << 8 | kBlue});
  prepare(testing::monitor_recording(dir_ / "unused.mkv"));

  struct Case {
    tt::FrameFormat format;
    std::uint32_t width, height;
    std::array<std::uint8_t, 4> colour;  // the first pixel's bytes
  };
  // BGRA puts blue first and RGBA puts red first; an opaque window captures with alpha 0xFF in
  // both.
  const Case cases[] = {
      {tt::FrameFormat::Bgra, 64, 36, {kBlue, kGreen, kRed, 0xFF}},
      {tt::FrameFormat::Rgba, 128, 72, {kRed, kGreen, kBlue, 0xFF}},
  };
  for (const auto& c : cases) {
    std::optional<tt::CapturedFrame> frame;
    std::vector<std::uint8_t> pixels;
    // Rows may be padded, so pixels are located through the frame's stride, not width * 4.
    auto at = [&](std::uint32_t x, std::uint32_t y) {
      return lumbra::testing::pixel_bytes(pixels, frame->stride, x, y);
    };
    const auto near = lumbra::testing::pixel_bytes_near;
    // The screen capture shows the window a frame or more after it was mapped.
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
      auto captured =
          recorder_->capture_frame({c.format, tt::CaptureScale{c.width, c.height}, 5000});
      ASSERT_TRUE(captured) << captured.error().to_string();
      frame = std::move(*captured);
      pixels = from_base64(frame->data);
      ASSERT_EQ(pixels.size(), std::size_t{frame->stride} * c.height);
    } while (!near(at(0, 0), c.colour) && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(frame->format, c.format);
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_GE(frame->stride, c.width * 4);
    EXPECT_TRUE(near(at(0, 0), c.colour)) << "first pixel";
    // For 64x36, the point (28, 14) lies inside the top-left quarter and must match. The last
    // pixel (63, 35) and the point (36, 0), just right of the window's edge, must not.
    EXPECT_TRUE(near(at(c.width / 2 - 4, c.height / 2 - 4), c.colour));
    EXPECT_FALSE(near(at(c.width - 1, c.height - 1), c.colour)) << "last pixel";
    EXPECT_FALSE(near(at(c.width / 2 + 4, 0), c.colour));
  }
}

TEST_F(RecorderPipelineTest, InvalidSettingsAreReportedWithoutTouchingThePipeline) {
  prepare(testing::monitor_recording(dir_ / "ok.mkv"));
  auto settings = testing::monitor_recording(dir_ / "bad.mkv");
  // 12345 Hz is not an accepted rate. prepare succeeds but yields Invalid rather than an error,
  // and the Configured stage and revision 1 stay as they were.
  settings.audio.sample_rate = tt::sample_rate_setting::Hz{12345};
  auto outcome = recorder_->prepare(settings);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(std::holds_alternative<prepare_outcome::Invalid>(*outcome));
  EXPECT_TRUE(recorder_->stage().is_configured());
  EXPECT_EQ(recorder_->stored_settings()->revision.value, 1u);
}

}  // namespace
}  // namespace recorder
