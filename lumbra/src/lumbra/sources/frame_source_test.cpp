// Frame sources with libobs started for real (display harness).
#include "lumbra/sources/frame_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lumbra/obs_test_support.h"
#include "lumbra/sources/source.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;

// What the test sees of its provider, which libobs owns.
struct ProviderLog {
  std::atomic<int> frames_asked{0};
  std::atomic<bool> gone{false};  // set by the test: the provider has no picture any more
  std::atomic<bool> destroyed{false};
  std::string settings;  // written once, by the factory
};

class SolidFrames final : public FrameProvider {
 public:
  explicit SolidFrames(std::shared_ptr<ProviderLog> log)
      : log_(std::move(log)), pixels_(64 * 48 * 4, 0x80) {}
  ~SolidFrames() override { log_->destroyed = true; }

  ProvidedFrame next_frame() override {
    ++log_->frames_asked;
    if (log_->gone) return {FrameStatus::Gone, {}};
    return {FrameStatus::Picture, {pixels_.data(), 64, 48, 64 * 4, false}};
  }

 private:
  std::shared_ptr<ProviderLog> log_;
  std::vector<std::uint8_t> pixels_;
};

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class FrameSourceTest : public testing::LibobsTest {};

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
  std::optional<ObsSourceRef> source(std::move(*created));
  EXPECT_NE(log->settings.find("given to the factory"), std::string::npos) << log->settings;

  auto size = [&] { return source->size().value_or(std::pair<std::uint32_t, std::uint32_t>{}); };
  EXPECT_TRUE(eventually([&] {
    return size() == std::pair<std::uint32_t, std::uint32_t>{64, 48};
  }));
  log->gone = true;
  EXPECT_TRUE(eventually([&] { return size() == std::pair<std::uint32_t, std::uint32_t>{0, 0}; }));

  source.reset();
  EXPECT_TRUE(eventually([&] { return log->destroyed.load(); }));
  const int asked = log->frames_asked;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log->frames_asked, asked) << "the source's thread outlived it";
}

}  // namespace
}  // namespace lumbra
