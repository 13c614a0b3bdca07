// Test helpers for starting libobs for real (inside the display harness). Tests only.
//
// libobs allows one context per process; ctest runs every test in a process of its own,
// and a test that starts libobs twice does so one after the other.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "lumbra/context.h"
#include "lumbra/logger.h"
#include "support/log_capture.h"
#include "support/test_folder.h"

namespace lumbra::testing {

// What a CapturingSink has received, shared with the test after the sink moved into the
// slot.
struct SinkLines {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;  // guarded by mutex

  std::vector<std::pair<int, std::string>> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class CapturingSink final : public LogSink {
 public:
  explicit CapturingSink(std::shared_ptr<SinkLines> lines) : lines_(std::move(lines)) {}
  std::string debug() const override { return "CapturingSink"; }
  void log(ObsLogLevel level, std::string message) override {
    std::lock_guard lock(lines_->mutex);
    lines_->lines.emplace_back(static_cast<int>(level), std::move(message));
  }

 private:
  std::shared_ptr<SinkLines> lines_;
};

using CapturingSubscriber = support::LogCapture;
using ScopedSubscriber = support::ScopedLogCapture;

// One pixel's four bytes as they lie in a frame of `stride` bytes per row.
inline std::array<std::uint8_t, 4> pixel_bytes(std::span<const std::uint8_t> data,
                                               std::uint32_t stride, std::uint32_t x,
                                               std::uint32_t y) {
  const std::size_t at = std::size_t{y} * stride + std::size_t{x} * 4;
  if (at + 4 > data.size()) throw std::out_of_range("pixel outside the frame");
  return {data[at], data[at + 1], data[at + 2], data[at + 3]};
}

// Byte for byte within 3 of each other: libobs's colour conversion may round.
inline bool pixel_bytes_near(const std::array<std::uint8_t, 4>& a,
                             const std::array<std::uint8_t, 4>& b) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::abs(int{a[i]} - int{b[i]}) > 3) return false;
  }
  return true;
}

// A default configuration at 1280x720 whose libobs lines go to `lines`.
// Modules write their configuration (rtmp-services its service list) below the
// module-configuration path, or below the working directory when there is none: here the
// run's test folder, which goes with the process.
inline ObsStartupConfig test_config(std::shared_ptr<SinkLines> lines) {
  VideoConfigBuilder video = VideoConfigBuilder::with_display_defaults();
  video.base_width = video.output_width = 1280;
  video.base_height = video.output_height = 720;
  auto config = ObsStartupConfig::with_defaults()
                    .set_log_sink(std::make_unique<CapturingSink>(std::move(lines)))
                    .set_video_config(video.build());
  auto dir = support::testing::test_folder() / "obs-config";
  std::filesystem::create_directories(dir);
  config.module_config_path = ObsString(dir.string() + "/");
  return config;
}

// A test that starts libobs with test_config before each case and shuts it down after.
class LibobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = ObsContext::create(test_config(lines_));
    ASSERT_TRUE(context.has_value()) << context.error().display();
    context_.emplace(std::move(*context));
  }
  // A failed case shows libobs's errors and warnings: an output that ended by itself says
  // why only there (an encoder that fell behind on a busy machine, a muxer that failed).
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& [level, message] : lines_->snapshot()) {
      if (level <= static_cast<int>(ObsLogLevel::Warning)) {
        std::fprintf(stderr, "libobs: %s\n", message.c_str());
      }
    }
  }

  const ObsRuntime& runtime() { return context_->runtime(); }

  ObsData data() {
    auto data = context_->new_data();
    EXPECT_TRUE(data.has_value());
    return std::move(*data);
  }

  // The source libobs knows by `name`, or null. The reference the lookup takes is given
  // back at once: the pointer is for comparing only.
  obs_source_t* source_named(const char* name) {
    return run_on_obs_thread(runtime(),
                             [name] {
                               obs_source_t* source = obs_get_source_by_name(name);
                               obs_source_release(source);
                               return source;
                             })
        .value();
  }

  std::shared_ptr<SinkLines> lines_ = std::make_shared<SinkLines>();
  std::optional<ObsContext> context_;
};

}  // namespace lumbra::testing
