// Frame sources with libobs started for real (display harness).
#include "lumbra/sources/frame_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lumbra/data/video/raw_callback.h"
#include "lumbra/obs_test_support.h"
#include "lumbra/scenes/scene.h"
#include "lumbra/scenes/scene_item.h"
#include "lumbra/sources/source.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;

// What the test sees of its provider, which libobs owns.
struct ProviderLog {
  // Counts every `next_frame` call, including those that answer Gone or Unchanged; read after
  // destruction to show that polling has stopped.
  std::atomic<int> frames_asked{0};
  std::atomic<bool> gone{false};  // set by the test: the provider has no picture any more
  std::atomic<bool> unchanged{false};  // set by the test: the provider has nothing new
  // Set only by the provider's destructor, so it shows when libobs has ended the provider.
  std::atomic<bool> destroyed{false};
  std::string settings;  // written once, by the factory
};

// A provider whose picture is a fixed 64×48 buffer with 4 bytes per pixel, each byte 0x80. Its
// answer is switched by the flags in the shared log.
class SolidFrames final : public FrameProvider {
 public:
  // 64 × 48 × 4 = 12288 bytes, all 0x80; the canvas test expects this grey in the middle of the
  // frame.
  explicit SolidFrames(std::shared_ptr<ProviderLog> log)
      : log_(std::move(log)), pixels_(64 * 48 * 4, 0x80) {}
  ~SolidFrames() override { log_->destroyed = true; }

  // Gone is checked before Unchanged, so Gone wins when both flags are set.
  ProvidedFrame next_frame() override {
    ++log_->frames_asked;
    if (log_->gone) return {FrameStatus::Gone, {}};
    if (log_->unchanged) return {FrameStatus::Unchanged, {}};
    // Points into `pixels_`, which lives as long as this provider; the row stride is 64 × 4 = 256
    // bytes.
    return {FrameStatus::Picture, {pixels_.data(), 64, 48, 64 * 4, false}};
  }

 private:
  std::shared_ptr<ProviderLog> log_;
  std::vector<std::uint8_t> pixels_;
};

// Polls up to 600 times, 50 ms apart (about 30 s), then checks once more, so a condition that
// turns true late in the wait still passes.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class FrameSourceTest : public testing::LibobsTest {};

// The source must first take the provider's 64×48 size and then go to 0×0 once the provider
// reports Gone. Dropping the source must destroy the provider, after which `next_frame` is never
// called again.
TEST_F(FrameSourceTest, ASourceShowsItsProvidersPicturesGoesBlankAndEndsItsProviderWithIt) {
  auto log = std::make_shared<ProviderLog>();
  ASSERT_TRUE(
      register_frame_source_type(runtime(), "lumbra_test_frames", [log](std::string_view settings) {
        log->settings = std::string(settings);
        return std::make_unique<SolidFrames>(log);
      }).has_value());
  ObsData settings = data();
  ASSERT_TRUE(settings.set_string("marker", "given to the factory").has_value());
  auto created = ObsSourceRef::create(
      ObsObjectInfo("lumbra_test_frames", "frames", std::move(settings)), runtime());
  ASSERT_TRUE(created.has_value()) << created.error().display();
  // Held in an optional so that `reset()` can drop the only handle in the middle of the test.
  std::optional<ObsSourceRef> source(std::move(*created));
  // The factory receives the settings as text, so the marker value must appear somewhere in it.
  EXPECT_NE(log->settings.find("given to the factory"), std::string::npos) << log->settings;

  // An error from `size()` reads as (0, 0), the same as a blank source.
  auto size = [&] { return source->size().value_or(std::pair<std::uint32_t, std::uint32_t>{}); };
  EXPECT_TRUE(eventually([&] {
    return size() == std::pair<std::uint32_t, std::uint32_t>{64, 48};
  }));
  log->gone = true;
  EXPECT_TRUE(eventually([&] { return size() == std::pair<std::uint32_t, std::uint32_t>{0, 0}; }));

  source.reset();
  EXPECT_TRUE(eventually([&] { return log->destroyed.load(); }));
  // Taken after destruction: any increase during the next 200 ms means something still polled the
  // provider.
  const int asked = log->frames_asked;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log->frames_asked, asked) << "the source's thread outlived it";
}

// What await_first_frame says of a source whose provider answers one way from the start.
struct FirstAnswerCase {
  std::string name;
  bool provider = true;  // false: the factory makes none
  bool gone = false;
  bool unchanged = false;
  // Generous where an answer must come, short where none may.
  std::chrono::milliseconds bound;
  FirstFrame expected;
};

class FirstAnswerTest : public FrameSourceTest,
                        public ::testing::WithParamInterface<FirstAnswerCase> {};

TEST_P(FirstAnswerTest, AwaitingTheFirstFrameTellsWhatTheProviderAnswered) {
  const FirstAnswerCase& row = GetParam();
  auto log = std::make_shared<ProviderLog>();
  log->gone = row.gone;
  log->unchanged = row.unchanged;
  ASSERT_TRUE(register_frame_source_type(runtime(), "lumbra_test_first_answer",
                                         [log, made = row.provider](std::string_view) {
                                           return made ? std::make_unique<SolidFrames>(log)
                                                       : nullptr;
                                         })
                  .has_value());
  auto source =
      ObsSourceRef::create(ObsObjectInfo("lumbra_test_first_answer", "frames", data()), runtime());
  ASSERT_TRUE(source.has_value()) << source.error().display();
  // Waits at most `row.bound`. For NothingNew, 300 ms pass without a picture, so the expected
  // answer is still Pending.
  EXPECT_EQ(await_first_frame(*source, row.bound), row.expected);
}

// The row's name becomes the test's name suffix, as in
// "Providers/FirstAnswerTest.AwaitingTheFirstFrameTellsWhatTheProviderAnswered/NoProvider".
INSTANTIATE_TEST_SUITE_P(
    Providers, FirstAnswerTest,
    ::testing::Values(FirstAnswerCase{"Picture", true, false, false, 60s, FirstFrame::Shown},
                      FirstAnswerCase{"NoPicture", true, true, false, 60s, FirstFrame::Gone},
                      FirstAnswerCase{"NothingNew", true, false, true, 300ms, FirstFrame::Pending},
                      FirstAnswerCase{"NoProvider", false, false, false, 60s,
                                      FirstFrame::NoProvider}),
    [](const ::testing::TestParamInfo<FirstAnswerCase>& info) { return info.param.name; });

// At any canvas rate, a picture the source has handed libobs before a frame of the canvas
// is in that frame: what a recording started right after shows first.
class FirstPictureTest : public FrameSourceTest,
                         public ::testing::WithParamInterface<std::uint32_t> {};

// Resets video to a 1280×720 canvas at the given rate and puts the grey source in a scene, fitted
// to the screen. Once it is Shown, the very next captured canvas frame must already hold the grey.
TEST_P(FirstPictureTest, TheFirstPictureIsInTheCanvasFrameAfterItWasHandedOver) {
  VideoConfigBuilder video = VideoConfigBuilder::with_display_defaults();
  video.base_width = video.output_width = 1280;
  video.base_height = video.output_height = 720;
  video.fps_num = GetParam();
  video.fps_den = 1;
  // Video is reset before the type is registered and the scene is built, so everything below runs
  // on the new canvas.
  ASSERT_TRUE(context_->reset_video(video.build()).has_value());
  auto log = std::make_shared<ProviderLog>();
  ASSERT_TRUE(
      register_frame_source_type(runtime(), "lumbra_test_first_picture", [log](std::string_view) {
        return std::make_unique<SolidFrames>(log);
      }).has_value());
  auto scene = context_->create_scene("main", 0);
  ASSERT_TRUE(scene.has_value()) << scene.error().display();
  auto item = scene->add_source(ObsObjectInfo("lumbra_test_first_picture", "frames", data()));
  ASSERT_TRUE(item.has_value()) << item.error().display();
  // Fitting stretches the 64×48 picture over the canvas, so the sampled middle pixel lies inside
  // it.
  ASSERT_TRUE(item->fit_to_screen().has_value());

  ASSERT_EQ(await_first_frame(item->source(), 60s), FirstFrame::Shown);
  RawVideoCallbackOptions options;
  options.scale = RawVideoScale{64, 36};
  // Scaled to 64×36, which keeps the canvas's 16:9 shape; its middle pixel is (32, 18).
  auto frame = context_->capture_frame(options, FrameCaptureWait(60'000));
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  // The grey picture (0x80) fills the middle of the canvas; black would be near 0.
  auto middle = testing::pixel_bytes(frame->data, frame->linesize, 32, 18);
  // Each of the first three bytes must lie within 0x18 of 0x80, that is 104 to 152.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(middle[i], 0x80, 0x18) << "byte " << i << " of the first frame's middle";
  }
}

// One run per canvas rate, named like "1fps" and "30fps".
INSTANTIATE_TEST_SUITE_P(CanvasRates, FirstPictureTest, ::testing::Values(1u, 10u, 30u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return std::to_string(info.param) + "fps";
                         });

}  // namespace
}  // namespace lumbra
