// Raw-video callbacks and single-frame capture against libobs's real video thread (display
// harness): the canvas is 1280x720 at 30 fps, so frames come about every 33 ms.
#include "lumbra/data/video/raw_callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "lumbra/context.h"
#include "lumbra/obs_test_support.h"
#include "lumbra/scenes/scene.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;

// Frames a callback received, for the test thread to wait on.
struct FrameLog {
  // Paired with changed: the callback appends under it on the video thread while the test thread
  // waits or reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RawVideoFrame> frames;  // guarded by mutex

  void add(RawVideoFrame frame) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
    }
    // Notified after the lock is released, so the woken waiter can take it at once.
    changed.notify_all();
  }
  // True when `count` frames arrived within a generous limit (the harness renders slowly).
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    // The predicate covers frames that arrived before the wait began and spurious wakeups; false
    // means the limit passed first.
    return changed.wait_for(lock, limit, [&] { return frames.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// The known picture: the colour R 0xE0, G 0x40, B 0x10 over the top-left quarter of the
// canvas, black elsewhere.
constexpr std::uint8_t kRed = 0xE0, kGreen = 0x40, kBlue = 0x10;

// Hands the helper the frame's linesize, which can exceed width * 4, as the row stride.
std::array<std::uint8_t, 4> bytes_at(const RawVideoFrame& frame, std::uint32_t x, std::uint32_t y) {
  return testing::pixel_bytes(frame.data, frame.linesize, x, y);
}

MATCHER_P(BytesNear, expected, "") {
  return testing::pixel_bytes_near(arg, expected);
}

class RawVideoTest : public testing::LibobsTest {
 protected:
  // Shows the known picture on output channel 0: a colour source (image-source module) a
  // quarter of the 1280x720 canvas in size, at its top-left corner.
  void show_known_picture() {
    ASSERT_EQ(context_->source_output_flags("color_source_v3"), true);
    auto scene = context_->create_scene("main", 0);
    ASSERT_TRUE(scene.has_value()) << scene.error().display();
    auto settings = data();
    // libobs keeps colours as 0xAABBGGRR.
    ASSERT_TRUE(settings.set_int("color", 0xFF000000 | kBlue << 16 | kGreen << 8 | kRed));
    // 640x360 is half of 1280x720 each way, hence a quarter of the canvas.
    ASSERT_TRUE(settings.set_int("width", 640));
    ASSERT_TRUE(settings.set_int("height", 360));
    auto item =
        scene->add_source(ObsObjectInfo("color_source_v3", "known colour", std::move(settings)));
    ASSERT_TRUE(item.has_value()) << item.error().display();
  }

  // The frame shows the known picture at its own size: the colour's bytes in the order the
  // format names, the colour up to just inside the middle and black beyond it, on every row
  // the stride reaches.
  static void expect_known_picture(const RawVideoFrame& frame) {
    // Alpha is 0xFF in both; only the order of the colour bytes changes with the format.
    const std::array<std::uint8_t, 4> colour =
        frame.format == RawVideoFormat::Bgra
            ? std::array<std::uint8_t, 4>{kBlue, kGreen, kRed, 0xFF}
            : std::array<std::uint8_t, 4>{kRed, kGreen, kBlue, 0xFF};
    const std::array<std::uint8_t, 4> black{0, 0, 0, 0xFF};
    const std::uint32_t w = frame.width, h = frame.height;
    EXPECT_THAT(bytes_at(frame, 0, 0), BytesNear(colour)) << "first pixel";
    // For 1280x720 this samples (636, 356), just inside the coloured quarter, then (644, 0) and
    // (0, 364) just outside it.
    EXPECT_THAT(bytes_at(frame, w / 2 - 4, h / 2 - 4), BytesNear(colour));
    EXPECT_THAT(bytes_at(frame, w / 2 + 4, 0), BytesNear(black));
    EXPECT_THAT(bytes_at(frame, 0, h / 2 + 4), BytesNear(black));
    EXPECT_THAT(bytes_at(frame, w - 1, h - 1), BytesNear(black)) << "last pixel";
  }

  std::expected<RawVideoCallbackRegistration, ObsWrapperError> record_into(
      std::shared_ptr<FrameLog> log, RawVideoCallbackOptions options,
      RawVideoStopFlag stop = nullptr) {
    // The callback holds the log by shared_ptr, so the log outlives any frame still being
    // delivered.
    return register_raw_video_callback(context_->runtime(), options, std::move(stop),
                                       [log](RawVideoFrame frame) { log->add(std::move(frame)); });
  }
};

TEST_F(RawVideoTest, RefusesABadRequestBeforeInstallingAnything) {
  struct Case {
    RawVideoCallbackOptions options;
    std::string text;
  };
  // Each case trips one argument check, so none reaches the OBS thread or uses up a key.
  const Case cases[] = {
      {{std::nullopt, 0, RawVideoFormat::Bgra}, "frame_rate_divisor must be at least 1"},
      {{RawVideoScale{0, 720}, 1, RawVideoFormat::Bgra},
       "requested scale dimensions must be non-zero"},
      {{RawVideoScale{1280, 0}, 1, RawVideoFormat::Rgba},
       "requested scale dimensions must be non-zero"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<FrameLog>();
    auto registration = record_into(log, c.options);
    ASSERT_FALSE(registration.has_value()) << c.text;
    // The expected error carries the case's exact message.
    EXPECT_EQ(registration.error(), ObsWrapperError::InvalidOperation(c.text));
  }
}

TEST_F(RawVideoTest, DeliversFramesOfTheOutputSizeOrTheRequestedScale) {
  struct Case {
    std::optional<RawVideoScale> scale;
    RawVideoFormat format;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {std::nullopt, RawVideoFormat::Bgra, 1280, 720},
      {RawVideoScale{640, 360}, RawVideoFormat::Rgba, 640, 360},
  };
  show_known_picture();
  for (const auto& c : cases) {
    auto log = std::make_shared<FrameLog>();
    // Divisor 1, so every rendered frame is logged.
    auto registration = record_into(log, {c.scale, 1, c.format});
    ASSERT_TRUE(registration.has_value()) << registration.error().display();
    // Two frames are needed for the timestamp comparison below.
    ASSERT_TRUE(log->wait_for(2));
    // Held while reading, since the callback keeps appending.
    std::lock_guard lock(log->mutex);
    for (const auto& frame : log->frames) {
      EXPECT_EQ(frame.width, c.width);
      EXPECT_EQ(frame.height, c.height);
      EXPECT_EQ(frame.format, c.format);
      EXPECT_GE(frame.linesize, c.width * 4);
      // Plane 0 is copied with its row padding, so the size is linesize * height, not width * 4 *
      // height.
      EXPECT_EQ(frame.data.size(), std::size_t{frame.linesize} * c.height);
    }
    expect_known_picture(log->frames.back());
    // Timestamps are nanoseconds and must strictly rise between consecutive deliveries.
    EXPECT_LT(log->frames[0].timestamp, log->frames[1].timestamp);
  }
}

TEST_F(RawVideoTest, TellsLibobsBgraAsSevenAndRgbaAsSix) {
  // The XOR mapping must agree with libobs's own constants.
  EXPECT_EQ(raw_video_format_to_libobs(RawVideoFormat::Bgra), VIDEO_FORMAT_BGRA);
  EXPECT_EQ(raw_video_format_to_libobs(RawVideoFormat::Rgba), VIDEO_FORMAT_RGBA);
}

TEST_F(RawVideoTest, ADivisorDeliversOnlyEveryNthFrame) {
  auto every = std::make_shared<FrameLog>();
  auto third = std::make_shared<FrameLog>();
  // Both registrations run at once; each slot keeps its own frame counter, so the divisor-3 one is
  // unaffected by the other.
  auto all = record_into(every, {RawVideoScale{64, 36}, 1, RawVideoFormat::Bgra});
  auto some = record_into(third, {RawVideoScale{64, 36}, 3, RawVideoFormat::Bgra});
  ASSERT_TRUE(all.has_value() && some.has_value());
  // Four deliveries give three gaps to check.
  ASSERT_TRUE(third->wait_for(4));
  std::lock_guard lock(third->mutex);
  // Consecutive delivered frames are three render intervals (3 x 33.3 ms) apart.
  for (std::size_t i = 1; i < third->frames.size(); ++i) {
    auto gap = third->frames[i].timestamp - third->frames[i - 1].timestamp;
    // 90,000,000 ns is 90 ms, below the nominal 100 ms, so render jitter does not fail the test.
    EXPECT_GE(gap, 90'000'000u) << i;
  }
}

TEST_F(RawVideoTest, AStopFlagSilencesTheRegistrationBeforeItIsDropped) {
  auto log = std::make_shared<FrameLog>();
  auto witness = std::make_shared<FrameLog>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto registration = record_into(log, {RawVideoScale{64, 36}, 1, RawVideoFormat::Bgra}, stop);
  // The witness has no stop flag, so its count measures frames rendered after the flag is set.
  auto watching = record_into(witness, {RawVideoScale{64, 36}, 1, RawVideoFormat::Bgra});
  ASSERT_TRUE(registration.has_value() && watching.has_value());
  ASSERT_TRUE(log->wait_for(1));
  stop->store(true);
  // Read after the store, so anything beyond one more frame would have passed a set flag.
  const auto seen = log->size();
  // Ten more frames rendered, counted by a registration without a flag. The one frame that
  // may already have been past the flag's check when it was set can still land.
  ASSERT_TRUE(witness->wait_for(witness->size() + 10));
  EXPECT_LE(log->size(), seen + 1);
}

TEST_F(RawVideoTest, ACallbackThatThrowsIsContainedAndKeepsReceivingFrames) {
  testing::ScopedSubscriber logs;
  auto calls = std::make_shared<FrameLog>();
  auto registration = register_raw_video_callback(context_->runtime(),
                                                  {RawVideoScale{64, 36}, 1, RawVideoFormat::Bgra},
                                                  nullptr, [calls](RawVideoFrame frame) {
                                                    calls->add(std::move(frame));
                                                    // Thrown after recording, so each call is logged
                                                    // first and then reaches the trampoline's catch.
                                                    throw std::runtime_error("callback failed");
                                                  });
  ASSERT_TRUE(registration.has_value());
  ASSERT_TRUE(calls->wait_for(3));
  // Two, not three: the third call's throw may not yet be logged when wait_for returns after its
  // add.
  EXPECT_GE(logs->count("raw video callback panicked; panic contained at FFI boundary"), 2u);
}

TEST_F(RawVideoTest, InsideACallbackRegistrationAndCaptureAreRefusedAndDroppingItselfReturns) {
  struct Seen {
    std::optional<ObsWrapperError> registration_error;
    std::optional<ObsWrapperError> capture_error;
    bool inside = false;
  };
  auto log = std::make_shared<FrameLog>();
  auto seen = std::make_shared<Seen>();
  // The callback owns its own registration through this slot, so it can drop itself.
  auto own = std::make_shared<std::optional<RawVideoCallbackRegistration>>();
  // Orders the test thread's emplace against the callback's reset.
  auto own_mutex = std::make_shared<std::mutex>();
  const ObsContext& context = *context_;
  auto registration = register_raw_video_callback(
      context.runtime(), {RawVideoScale{64, 36}, 1, RawVideoFormat::Bgra}, nullptr,
      [&context, log, seen, own, own_mutex](RawVideoFrame frame) {
        // Recorded on the video thread, where the trampoline has set the flag.
        seen->inside = in_raw_video_callback();
        auto nested =
            register_raw_video_callback(context.runtime(), {}, nullptr, [](RawVideoFrame) {});
        if (!nested) seen->registration_error = nested.error();
        // Refused before registering anything, so the one-second wait never starts.
        auto captured = context.capture_frame({}, FrameCaptureWait(1000));
        if (!captured) seen->capture_error = captured.error();
        {
          std::lock_guard lock(*own_mutex);
          // Runs the destructor on the video thread with the flag set, so the libobs removal is
          // queued detached instead of waited for.
          own->reset();  // drops this very registration, from inside its callback
        }
        // Still inside the callback: this frame is logged even though the registration is gone.
        log->add(std::move(frame));
      });
  ASSERT_TRUE(registration.has_value());
  {
    std::lock_guard lock(*own_mutex);
    own->emplace(std::move(*registration));
  }
  ASSERT_TRUE(log->wait_for(1));
  // About nine frame intervals at 33 ms, long enough for a second delivery to show up if one came.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log->size(), 1u);
  EXPECT_TRUE(seen->inside);
  // The flag is per thread, so it reads false on the test thread.
  EXPECT_FALSE(in_raw_video_callback());
  EXPECT_EQ(seen->registration_error,
            ObsWrapperError::InvalidOperation(
                "cannot register a raw video callback from inside a raw video callback"));
  EXPECT_EQ(seen->capture_error, ObsWrapperError::InvalidOperation(
                                     "capture_frame must not be called on the OBS "
                                     "runtime thread or from inside a raw video callback"));
}

TEST_F(RawVideoTest, CaptureFrameReturnsOneFrameOfTheRequestedSizeAndFormat) {
  struct Case {
    RawVideoCallbackOptions options;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {{std::nullopt, 1, RawVideoFormat::Bgra}, 1280, 720},
      {{RawVideoScale{640, 360}, 1, RawVideoFormat::Rgba}, 640, 360},
  };
  show_known_picture();
  for (const auto& c : cases) {
    // Five seconds covers many frame intervals on the slow harness.
    auto frame = context_->capture_frame(c.options, FrameCaptureWait(5000));
    ASSERT_TRUE(frame.has_value()) << frame.error().display();
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->format, c.options.format);
    EXPECT_GE(frame->linesize, c.width * 4);
    EXPECT_EQ(frame->data.size(), std::size_t{frame->linesize} * c.height);
    // A captured frame must carry the same picture as a callback-delivered one.
    expect_known_picture(*frame);
  }
}

TEST_F(RawVideoTest, CaptureFrameTimesOutAtZeroAndIsRefusedOnTheObsThread) {
  // A zero wait passes zero milliseconds to recv_for; the registration is still dropped before
  // returning.
  EXPECT_EQ(context_->capture_frame({}, FrameCaptureWait(0)),
            std::unexpected(ObsWrapperError::FrameCaptureTimeout()));
  // Nothing stays registered: a later capture still works.
  EXPECT_TRUE(context_->capture_frame({}, FrameCaptureWait(5000)).has_value());

  // Having a value only means the OBS thread ran the task; the capture inside it is refused.
  auto on_obs_thread = run_on_obs_thread(
      context_->runtime(), [this] { return context_->capture_frame({}, FrameCaptureWait(1000)); });
  ASSERT_TRUE(on_obs_thread.has_value());
  EXPECT_EQ(*on_obs_thread,
            std::unexpected(ObsWrapperError::InvalidOperation(
                "capture_frame must not be called on the OBS runtime thread or from inside a raw "
                "video callback")));
  // The divisor check comes from registration and is reported before any wait, so the zero timeout
  // does not matter.
  EXPECT_EQ(
      context_->capture_frame({std::nullopt, 0, RawVideoFormat::Bgra}, FrameCaptureWait(0)),
      std::unexpected(ObsWrapperError::InvalidOperation("frame_rate_divisor must be at least 1")));
}

}  // namespace
}  // namespace lumbra
