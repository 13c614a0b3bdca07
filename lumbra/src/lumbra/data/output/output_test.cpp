// Outputs, their signals and packet callbacks with libobs started for real (display
// harness): a monitor capture in scene "main" recorded to a file through the OBS layer
// alone, checked with ffprobe.
#include "lumbra/data/output/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "lumbra/context.h"
#include "lumbra/data/output/packet_callback.h"
#include "lumbra/data/service.h"
#include "lumbra/obs_test_support.h"
#include "lumbra/scenes/scene.h"
#include "lumbra/scenes/scene_item.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;

// Waits, with a generous deadline for a loaded machine, until `done()` holds.
template <class Done>
bool wait_until(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What a packet handler saw, for the test thread to read afterwards.
struct PacketLog {
  std::mutex mutex;
  std::vector<EncodedPacket> video;  // guarded by mutex; payloads dropped to save memory
  std::size_t audio = 0;             // guarded by mutex
  bool timing_seen = false;          // guarded by mutex

  PacketCallback handler() {
    return [this](const EncodedPacket& packet, const EncodedPacketTiming* timing) {
      std::lock_guard lock(mutex);
      timing_seen |= timing != nullptr;
      if (packet.type == 1) {
        EncodedPacket copy = packet;
        copy.data.resize(std::min<std::size_t>(copy.data.size(), 1));
        video.push_back(std::move(copy));
      } else {
        ++audio;
      }
    };
  }
  std::size_t video_count() {
    std::lock_guard lock(mutex);
    return video.size();
  }
  // Waits until `count` video packets arrived.
  bool wait_for_video(std::size_t count) {
    return wait_until([&] { return video_count() >= count; });
  }
  // True once no video packet arrived for half a second, within a generous deadline: a
  // stopped tap receives nothing more, one still running gets a packet every frame.
  bool stops_receiving() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto seen = video_count(); std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const auto now = video_count();
      if (now == seen) return true;
      seen = now;
    }
    return false;
  }
};

// Waits until the muxer opened `file`: it does once it was handed the first packets of every
// track.
bool wait_until_opened(const std::filesystem::path& file) {
  return wait_until([&] { return std::filesystem::exists(file); });
}

// Runs `command` and returns what it printed.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 256> buffer;
  while (fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

// "codec,width,height,frames" of the file's first stream of `kind` (v or a).
std::string probe(const std::filesystem::path& file, char kind) {
  return run(std::string("ffprobe -v error -count_frames -select_streams ") + kind +
             ":0 -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
             file.string() + "'");
}

class OutputTest : public testing::LibobsTest {
 protected:
  void SetUp() override {
    LibobsTest::SetUp();
    dir_ =
        std::filesystem::temp_directory_path() / ("lumbra-output-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    LibobsTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Scene "main" on channel 0 showing the harness's screen, fitted to the canvas.
  void show_screen() {
    auto scene = context_->create_scene("main", 0);
    ASSERT_TRUE(scene.has_value()) << scene.error().display();
    ObsData settings = data();
    ASSERT_TRUE(settings.set_int("screen", 0).has_value());
    auto item = scene->add_source(ObsObjectInfo("xshm_input", "monitor", std::move(settings)));
    ASSERT_TRUE(item.has_value()) << item.error().display();
    ASSERT_TRUE(item->fit_to_screen().has_value());
  }

  // ffmpeg_muxer to `file` with svt-av1 (fastest preset) and AAC on track 0.
  ObsOutputRef file_output(const std::filesystem::path& file) {
    ObsData settings = data();
    EXPECT_TRUE(settings.set_string("path", file.string()).has_value());
    auto output = context_->create_output(
        ObsObjectInfo("ffmpeg_muxer", "recording-output", std::move(settings)));
    EXPECT_TRUE(output.has_value()) << output.error().display();
    ObsData video = data();
    EXPECT_TRUE(video.set_int("preset", 12).has_value());
    EXPECT_TRUE(video.set_string("rate_control", "CQP").has_value());
    EXPECT_TRUE(video.set_int("cqp", 32).has_value());
    EXPECT_TRUE(video.set_int("keyint_sec", 1).has_value());
    auto venc = output->create_and_set_video_encoder(
        ObsObjectInfo("ffmpeg_svt_av1", "recording-video", std::move(video)));
    EXPECT_TRUE(venc.has_value()) << venc.error().display();
    ObsData audio = data();
    EXPECT_TRUE(audio.set_int("bitrate", 128).has_value());
    auto aenc = output->create_and_set_audio_encoder(
        ObsObjectInfo("ffmpeg_aac", "recording-aac", std::move(audio)), 0);
    EXPECT_TRUE(aenc.has_value()) << aenc.error().display();
    return std::move(*output);
  }

  std::filesystem::path dir_;
};

class RecordingTest : public OutputTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RecordingTest, RecordsTheScreenToAFileAndHandsEveryVideoPacketToTheCallbacks) {
  show_screen();
  auto file = dir_ / (std::string("recording") + GetParam());
  ObsOutputRef output = file_output(file);
  ASSERT_EQ(context_->outputs()->value.size(), 1u);

  PacketLog packets;
  auto registration = register_packet_callback(output, packets.handler());
  ASSERT_TRUE(registration.has_value()) << registration.error().display();
  std::atomic<int> throwing_calls{0};
  auto throwing = register_packet_callback(output, [&](const EncodedPacket&, const auto*) {
    ++throwing_calls;
    throw std::runtime_error("handler failed");
  });
  ASSERT_TRUE(throwing.has_value());
  EXPECT_GT(throwing->key(), registration->key());

  auto stop_codes = stop_receiver(output.signal_manager());
  auto deactivations = deactivate_receiver(output.signal_manager());
  ASSERT_TRUE(stop_codes.has_value() && deactivations.has_value());

  ASSERT_EQ(output.start(), (std::expected<void, ObsWrapperError>{}));
  EXPECT_EQ(output.is_active(), true);
  EXPECT_EQ(output.start(), std::unexpected(ObsWrapperError::OutputAlreadyActive()));
  EXPECT_EQ(output.update_settings(data()),
            std::unexpected(ObsWrapperError::OutputAlreadyActive()));
  EXPECT_EQ(output.create_and_set_audio_encoder(ObsObjectInfo("ffmpeg_aac", "late"), 1),
            std::unexpected(ObsWrapperError::OutputAlreadyActive()));
  auto service = context_->create_service(ObsObjectInfo("rtmp_custom", "stream-service"));
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(output.set_service(*service), std::unexpected(ObsWrapperError::OutputAlreadyActive()));
  EXPECT_FALSE(output.current_service().has_value());
  auto video_config = VideoConfigBuilder::with_primary_size(std::pair{1280u, 720u});
  EXPECT_EQ(context_->reset_video(video_config.build()),
            std::unexpected(ObsWrapperError::ResetVideoFailureOutputActive()));

  // A second's worth of packets, however long the encoder takes to start on this machine.
  ASSERT_TRUE(packets.wait_for_video(30)) << packets.video_count();
  const std::size_t before_stop = packets.video_count();
  ASSERT_EQ(output.stop(), (std::expected<void, ObsWrapperError>{}));
  EXPECT_EQ(stop_codes->try_recv(), ObsOutputStopCode::Success);
  EXPECT_TRUE(deactivations->try_recv().has_value());
  EXPECT_EQ(output.is_active(), false);
  EXPECT_EQ(output.stop(),
            std::unexpected(ObsWrapperError::OutputStopFailure("Output is not active.")));
  EXPECT_EQ(output.pause_output(),
            std::unexpected(ObsWrapperError::OutputPauseFailure("Output is not active.")));

  // "av1,1280,720,<frames>" and "aac,,,<frames>" (ffprobe leaves absent fields empty).
  std::string video = probe(file, 'v');
  std::string audio = probe(file, 'a');
  ASSERT_TRUE(video.starts_with("av1,1280,720,")) << video;
  EXPECT_TRUE(audio.starts_with("aac,")) << audio;
  std::size_t frames = std::stoul(video.substr(video.rfind(',') + 1));
  // What was encoded before the stop was asked lies before its time: the file holds it all.
  EXPECT_GE(frames, before_stop);

  std::lock_guard lock(packets.mutex);
  ASSERT_FALSE(packets.video.empty());
  const EncodedPacket& first = packets.video.front();
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(first.timebase_num, 1);
  EXPECT_EQ(first.timebase_den, 30);
  EXPECT_FALSE(first.data.empty());
  EXPECT_GT(packets.audio, 0u);
  EXPECT_FALSE(packets.timing_seen);
  // Every packet the file holds went through the callback, none dropped; the muxer leaves
  // out what the encoder still delivers past the stop time, as many as it lags behind (more
  // on a busy machine), which came after the stop was asked (the file holds what came before).
  EXPECT_GE(packets.video.size(), frames);
  EXPECT_GE(throwing_calls.load(), static_cast<int>(frames));
}

INSTANTIATE_TEST_SUITE_P(Containers, RecordingTest, ::testing::Values(".mkv", ".mp4"),
                         [](const auto& info) { return std::string(info.param + 1); });

TEST_F(OutputTest, ARegistrationDroppedMidRecordingStopsItsDeliveriesOnly) {
  show_screen();
  auto file = dir_ / "dropped.mkv";
  ObsOutputRef output = file_output(file);
  PacketLog kept_log;
  PacketLog dropped_log;
  auto kept = register_packet_callback(output, kept_log.handler());
  std::optional<PacketCallbackRegistration> dropped;
  {
    auto made = register_packet_callback(output, dropped_log.handler());
    ASSERT_TRUE(made.has_value() && kept.has_value());
    dropped.emplace(std::move(*made));
  }
  ASSERT_TRUE(output.start().has_value());
  // The encoder needs a moment before its first packet (svt-av1 holds a mini-GOP).
  ASSERT_TRUE(dropped_log.wait_for_video(10));
  // Its tap is stopped and released while libobs still counts it active: libobs runs the
  // tap's stop a second time on release, which must change nothing.
  dropped.reset();
  auto seen = dropped_log.video_count();
  ASSERT_TRUE(kept_log.wait_for_video(kept_log.video_count() + 10));
  ASSERT_TRUE(output.stop().has_value());
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(dropped_log.video_count(), seen);
  EXPECT_GT(kept_log.video_count(), seen);
  std::string video = probe(file, 'v');
  EXPECT_TRUE(video.starts_with("av1,1280,720,")) << video;
}

TEST_F(OutputTest, ARegistrationKeepsItsOutputAliveAfterTheLastHandleGoes) {
  std::optional<PacketCallbackRegistration> registration;
  obs_output_t* raw = nullptr;
  {
    auto output =
        ObsOutputRef::create(ObsObjectInfo("ffmpeg_muxer", "unlisted"), context_->runtime());
    ASSERT_TRUE(output.has_value());
    raw = output->as_ptr().get();
    auto made = register_packet_callback(*output, [](const EncodedPacket&, const auto*) {});
    ASSERT_TRUE(made.has_value());
    registration.emplace(std::move(*made));
  }
  auto name = [&] {
    return *run_on_obs_thread(context_->runtime(), [raw] {
      obs_output_t* found = obs_get_output_by_name("unlisted");
      obs_output_release(found);
      return found;
    });
  };
  EXPECT_EQ(name(), raw);
  registration.reset();
  EXPECT_EQ(name(), nullptr);
}

TEST_F(OutputTest, AMovedRegistrationLeavesNothingAliveInTheRegistrationsItCameFrom) {
  std::optional<PacketCallbackRegistration> first;
  std::optional<PacketCallbackRegistration> second;
  std::optional<PacketCallbackRegistration> last;
  std::string tap_name;
  {
    auto output = ObsOutputRef::create(ObsObjectInfo("ffmpeg_muxer", "moved"), context_->runtime());
    ASSERT_TRUE(output.has_value());
    auto made = register_packet_callback(*output, [](const EncodedPacket&, const auto*) {});
    ASSERT_TRUE(made.has_value());
    tap_name = "lumbra-packet-tap-" + std::to_string(made->key());
    first.emplace(std::move(*made));
    second.emplace(std::move(*first));
    last.emplace(std::move(*second));
  }
  auto exists = [&](std::string name) {
    return *run_on_obs_thread(context_->runtime(), [name] {
      obs_output_t* found = obs_get_output_by_name(name.c_str());
      obs_output_release(found);
      return found != nullptr;
    });
  };
  ASSERT_TRUE(exists(tap_name));
  ASSERT_TRUE(exists("moved"));
  last.reset();
  // The registrations moved from are still there; they must not keep the tap or the output.
  EXPECT_FALSE(exists(tap_name));
  EXPECT_FALSE(exists("moved"));
}

TEST_F(OutputTest, TypesLibobsDoesNotKnowAreRefusedWithoutCreatingAnything) {
  for (const char* id : {"mp4_output", "whip_output", "no_such_output"}) {
    EXPECT_EQ(context_->create_output(ObsObjectInfo(id, "stream-output")),
              std::unexpected(ObsWrapperError::NullPointer(std::nullopt)))
        << id;
  }
  EXPECT_EQ(context_->create_service(ObsObjectInfo("whip_custom", "stream-service")),
            std::unexpected(ObsWrapperError::NullPointer(std::nullopt)));
  EXPECT_TRUE(context_->outputs()->value.empty());
  EXPECT_TRUE(context_->services()->value.empty());
}

TEST_F(OutputTest, CreationReadsSettingsBackAndKeepsHotkeyDataLibobsNeverSaw) {
  ObsData settings = data();
  ASSERT_TRUE(settings.set_string("path", "/tmp/x.mkv").has_value());
  auto output = context_->create_output(
      ObsObjectInfo("ffmpeg_muxer", "recording-output", std::move(settings)));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->id().view(), "ffmpeg_muxer");
  EXPECT_EQ(output->name().view(), "recording-output");
  auto json = output->settings().json();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find("/tmp/x.mkv"), std::string::npos) << *json;
  EXPECT_EQ(output->hotkey_data().json(), "{}");

  ObsData update = data();
  ASSERT_TRUE(update.set_string("path", "/tmp/y.mkv").has_value());
  ASSERT_TRUE(output->update_settings(std::move(update)).has_value());
  auto copy = output->clone_boxed();
  EXPECT_NE(copy->settings().json()->find("/tmp/y.mkv"), std::string::npos);
  EXPECT_TRUE(output->debug().starts_with("ObsOutputRef { signal_manager: ObsOutputSignals"));
}

TEST_F(OutputTest, AnRtmpStreamToAClosedPortStopsWithConnectFailed) {
  show_screen();
  ObsData service_settings = data();
  ASSERT_TRUE(service_settings.set_string("server", "rtmp://127.0.0.1:9/live").has_value());
  ASSERT_TRUE(service_settings.set_string("key", "stream").has_value());
  auto service = context_->create_service(
      ObsObjectInfo("rtmp_custom", "stream-service", std::move(service_settings)));
  ASSERT_TRUE(service.has_value()) << service.error().display();
  auto output = context_->create_output(ObsObjectInfo("rtmp_output", "stream-output"));
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->set_service(*service).has_value());
  EXPECT_EQ(output->current_service()->as_ptr().get(), service->as_ptr().get());
  ASSERT_TRUE(
      output->create_and_set_video_encoder(ObsObjectInfo("obs_x264", "stream-video")).has_value());
  ASSERT_TRUE(output->create_and_set_audio_encoder(ObsObjectInfo("ffmpeg_aac", "stream-aac"), 0)
                  .has_value());
  auto stop_codes = stop_receiver(output->signal_manager());
  ASSERT_TRUE(stop_codes.has_value());
  ASSERT_TRUE(output->start().has_value());
  auto code = stop_codes->recv_for(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, ObsOutputStopCode::ConnectFailed);
  EXPECT_EQ(obs_output_stop_code_display(*code), "Connect Failed");
  EXPECT_EQ(output->stop(),
            std::unexpected(ObsWrapperError::OutputStopFailure("Output is not active.")));
}

TEST(OutputStopCode, ComesFromTheLowThirtyTwoBitsOfLibobsCode) {
  struct Case {
    std::int64_t code;
    std::optional<ObsOutputStopCode> expected;
  };
  const Case cases[] = {
      {0, ObsOutputStopCode::Success},
      {-1, ObsOutputStopCode::BadPath},
      {-4, ObsOutputStopCode::Error},
      {-8, ObsOutputStopCode::EncodeError},
      {4294967295, ObsOutputStopCode::BadPath},
      {4294967296, ObsOutputStopCode::Success},
      {1, std::nullopt},
      {-9, std::nullopt},
  };
  for (const auto& c : cases) {
    auto code = stop_code_from_libobs(c.code);
    if (c.expected) {
      EXPECT_EQ(code, *c.expected) << c.code;
    } else {
      EXPECT_EQ(code, std::unexpected(ObsWrapperError::EnumConversionError(
                          "Failed to convert code to code: Invalid value")))
          << c.code;
    }
  }
  EXPECT_EQ(obs_output_stop_code_name(ObsOutputStopCode::NoSpace), "NoSpace");
}

TEST_F(OutputTest, AStopSignalReachesReceiversWithItsCodeAndABadCodeOnlyWarns) {
  testing::ScopedSubscriber logs;
  auto output = context_->create_output(ObsObjectInfo("ffmpeg_muxer", "recording-output"));
  ASSERT_TRUE(output.has_value());
  auto stop_codes = stop_receiver(output->signal_manager());
  ASSERT_TRUE(stop_codes.has_value());
  auto emit = [&](long long code) {
    ASSERT_TRUE(run_on_obs_thread(context_->runtime(), [ptr = output->as_ptr(), code] {
      calldata_t data{};
      calldata_set_ptr(&data, "output", ptr.get());
      calldata_set_int(&data, "code", code);
      signal_handler_signal(obs_output_get_signal_handler(ptr.get()), "stop", &data);
      calldata_free(&data);
    }));
  };
  emit(-2);
  emit(1);
  emit(-7);
  EXPECT_EQ(stop_codes->try_recv(), ObsOutputStopCode::ConnectFailed);
  EXPECT_EQ(stop_codes->try_recv(), ObsOutputStopCode::NoSpace);
  EXPECT_EQ(logs->count("Error processing signal \"stop\": Some(EnumConversionError(\"Failed to "
                        "convert code to code: Invalid value\"))"),
            1u);
}

TEST_F(OutputTest, ApplyingAnEncoderSetupAttachesItsEncoderToTheOutput) {
  auto output = context_->create_output(ObsObjectInfo("ffmpeg_muxer", "recording-output"));
  ASSERT_TRUE(output.has_value());
  auto video_settings = context_->new_data();
  ASSERT_TRUE(video_settings.has_value() && video_settings->set_int("preset", 12).has_value());
  auto setup = context_->video_encoder_setup("ffmpeg_svt_av1");
  setup.set_settings(std::move(*video_settings));
  auto video = apply_to_output(std::move(setup), *output, "recording-video");
  ASSERT_TRUE(video.has_value()) << video.error().display();
  EXPECT_EQ(output->current_video_encoder(), *video);
  EXPECT_EQ((*video)->name().view(), "recording-video");

  auto audio = apply_to_output(context_->audio_encoder_setup("ffmpeg_aac"), *output,
                               "recording-aac-track1", std::nullopt, 1);
  ASSERT_TRUE(audio.has_value()) << audio.error().display();
  EXPECT_EQ(output->audio_encoders().encoders.at(1), *audio);

  EXPECT_EQ(apply_to_output(context_->video_encoder_setup("no_such_encoder"), *output, "ghost"),
            std::unexpected(ObsWrapperError::NullPointer(std::nullopt)));
  EXPECT_EQ(output->current_video_encoder(), *video);
}

TEST_F(OutputTest, TheTapsStopWithTheOutputAlsoWhenLibobsIsAskedDirectly) {
  show_screen();
  ObsOutputRef output = file_output(dir_ / "direct.mkv");
  PacketLog packets;
  auto registration = register_packet_callback(output, packets.handler());
  ASSERT_TRUE(registration.has_value());
  auto stop_codes = stop_receiver(output.signal_manager());
  auto deactivations = deactivate_receiver(output.signal_manager());
  ASSERT_TRUE(stop_codes.has_value() && deactivations.has_value());
  ASSERT_TRUE(output.start().has_value());
  ASSERT_TRUE(packets.wait_for_video(10));
  // As the recording core stops its output: obs_output_stop, then the signals.
  ASSERT_TRUE(run_on_obs_thread(context_->runtime(),
                                [ptr = output.as_ptr()] { obs_output_stop(ptr.get()); }));
  ASSERT_EQ(stop_codes->recv(), ObsOutputStopCode::Success);
  ASSERT_TRUE(deactivations->recv().has_value());
  // The tap's stop is queued on the OBS thread; a tap left running keeps the encoders going.
  EXPECT_TRUE(packets.stops_receiving()) << packets.video_count();
  EXPECT_GT(packets.video_count(), 0u);
}

TEST_F(OutputTest, AStopAskedJustAfterTheOutputStoppedReturnsInsteadOfWaitingForGood) {
  show_screen();
  const auto file = dir_ / "stopped-twice.mkv";
  ObsOutputRef output = file_output(file);
  auto stop_codes = stop_receiver(output.signal_manager());
  ASSERT_TRUE(stop_codes.has_value());
  ASSERT_TRUE(output.start().has_value());
  // A stop before the muxer is under way can end as "Encode Error" on a busy machine.
  ASSERT_TRUE(wait_until_opened(file));
  // The output stops (here at libobs's own request) and says so; libobs still counts it
  // active for a moment after, and a stop asked in that moment gets no second "stop".
  ASSERT_TRUE(run_on_obs_thread(context_->runtime(),
                                [ptr = output.as_ptr()] { obs_output_stop(ptr.get()); }));
  ASSERT_EQ(stop_codes->recv(), ObsOutputStopCode::Success);
  auto again = std::async(std::launch::async, [&output] { return output.stop(); });
  ASSERT_EQ(again.wait_for(60s), std::future_status::ready)
      << "stop waits for a signal that never comes";
  EXPECT_EQ(again.get(),
            std::unexpected(ObsWrapperError::OutputStopFailure("Output is not active.")));
}

TEST_F(OutputTest, PauseAndUnpauseReturnOnceLibobsConfirms) {
  show_screen();
  const auto file = dir_ / "paused.mkv";
  ObsOutputRef output = file_output(file);
  ASSERT_TRUE(output.start().has_value());
  // Seen here: a pause and unpause right after the start, with no frame between them, left
  // ffmpeg_muxer unable to finish any later stop; the pause waits for the muxer to be under
  // way and the sleeps keep frames flowing between.
  ASSERT_TRUE(wait_until_opened(file));
  EXPECT_EQ(output.pause_output(), (std::expected<void, ObsWrapperError>{}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(output.unpause_output(), (std::expected<void, ObsWrapperError>{}));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(output.stop(), (std::expected<void, ObsWrapperError>{}));
}

}  // namespace
}  // namespace lumbra
