// The context with libobs started for real (display harness). Each test may start libobs
// more than once, one context after the other.
#include "lumbra/context.h"

#include <gtest/gtest.h>
#include <obs/obs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "lumbra/data/obs_data.h"
#include "lumbra/data/output/output.h"
#include "lumbra/obs_test_support.h"
#include "lumbra/release_guard.h"
#include "lumbra/startup.h"

namespace lumbra {
namespace {

using testing::SinkLines;

class ObsContextTest : public ::testing::Test {
 protected:
  ObsContext start() {
    auto context = ObsContext::create(testing::test_config(lines_));
    if (!context) ADD_FAILURE() << context.error().display();
    return std::move(context.value());
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& [level, text] : lines_->snapshot()) out.push_back(text);
    return out;
  }

  std::shared_ptr<SinkLines> lines_ = std::make_shared<SinkLines>();
};

TEST_F(ObsContextTest, StartsLibobsAndWritesTheStartUpLinesInOrder) {
  ObsContext context = start();
  EXPECT_TRUE(context.libobs_version().starts_with("29.")) << context.libobs_version();
  auto lines = texts();
  auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  auto version = at("OBS " + context.libobs_version());
  auto mismatch = at(std::string(33, '!'));
  auto paths = at("[lumbra]: Adding module paths:");
  auto complete = at("==== Startup complete " + std::string(47, '='));
  ASSERT_LT(complete, static_cast<long>(lines.size()));
  // libobs 29 is not the expected major: the warning block stands between.
  EXPECT_LT(version, mismatch);
  EXPECT_EQ(lines[mismatch + 3], std::string(33, '-'));
  EXPECT_LT(mismatch, paths);
  EXPECT_LT(paths, complete);
  EXPECT_EQ(lines[paths + 1].rfind("[lumbra]:   libobs data path: ", 0), 0u);
}

TEST_F(ObsContextTest, LoadsTheCaptureEncoderAndOutputModulesButNotTheFrontEnd) {
  ObsContext context = start();
  auto loaded = run_on_obs_thread(context.runtime(), [] { return loaded_module_names(); });
  ASSERT_TRUE(loaded.has_value());
  auto has = [&](std::string_view name) {
    return std::any_of(loaded->begin(), loaded->end(),
                       [&](const std::string& m) { return m.starts_with(name); });
  };
  for (auto name : {"linux-capture", "linux-pulseaudio", "obs-ffmpeg", "obs-x264", "obs-outputs",
                    "rtmp-services"}) {
    EXPECT_TRUE(has(name)) << name;
  }
  for (auto name : {"frontend-tools", "obs-websocket", "decklink-output-ui"}) {
    EXPECT_FALSE(has(name)) << name;
  }
  EXPECT_EQ(context.source_output_flags("xshm_input"), true);
  EXPECT_EQ(context.source_output_flags("no_such_source"), false);
}

TEST_F(ObsContextTest, ResetsVideoAndKeepsTheNewConfig) {
  ObsContext context = start();
  // What libobs itself renders at, and what the context keeps, after each reset; the first
  // moves away from the start-up size so that a reset which never reaches libobs shows.
  auto libobs_size = [&] {
    return run_on_obs_thread(context.runtime(), [] {
      obs_video_info info{};
      obs_get_video_info(&info);
      return std::pair{info.output_width, info.output_height};
    });
  };
  auto kept_base_width = [&] {
    std::shared_lock lock(context.startup_info()->mutex);
    return context.startup_info()->value.video_config.video_info().base_width;
  };
  auto builder = VideoConfigBuilder::with_primary_size(std::pair{640u, 360u});
  ASSERT_TRUE(context.reset_video(builder.build()).has_value());
  EXPECT_EQ(libobs_size(), (std::pair{640u, 360u}));
  EXPECT_EQ(kept_base_width(), 640u);

  builder.base_width = builder.output_width = 1280;
  builder.base_height = builder.output_height = 720;
  ASSERT_TRUE(context.reset_video(builder.build()).has_value());
  EXPECT_EQ(libobs_size(), (std::pair{1280u, 720u}));
  EXPECT_EQ(kept_base_width(), 1280u);
}

TEST_F(ObsContextTest, ResetVideoRefusesAnotherGraphicsModule) {
  ObsContext context = start();
  auto builder = VideoConfigBuilder::with_primary_size(std::pair{1280u, 720u});
  builder.graphics_module = ObsGraphicsModule::D3D11;
  EXPECT_EQ(context.reset_video(builder.build()),
            std::unexpected(ObsWrapperError::ResetVideoFailureGraphicsModule()));

  // An active output refusing the reset is checked with a real recording, beside the
  // output code.
}

TEST_F(ObsContextTest, ResetVideoHoldsNoLockOfTheOutputsListWhileItWaitsForTheObsThread) {
  ObsContext context = start();
  ASSERT_TRUE(context.create_output(ObsObjectInfo("ffmpeg_muxer", "listed")).has_value());
  // The OBS thread stays busy, so reset_video's question to the listed output waits. What is
  // queued is counted once the thread is held: commands queued before it may still run.
  std::promise<void> release;
  auto held = std::make_shared<std::promise<void>>();
  auto thread_held = held->get_future();
  ASSERT_TRUE(
      run_on_obs_thread_detached(context.runtime(), [held, busy = release.get_future().share()] {
        held->set_value();
        busy.wait();
      }));
  ASSERT_EQ(thread_held.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto busy_only = context.runtime().queued_commands();
  auto builder = VideoConfigBuilder::with_primary_size(std::pair{1280u, 720u});
  auto reset = std::async(std::launch::async, [&] { return context.reset_video(builder.build()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (context.runtime().queued_commands() == busy_only &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(context.runtime().queued_commands(), busy_only) << "reset_video never asked";
  // An OBS-thread closure that appends to the list takes this lock: held here, it would wait
  // for the closure that waits for it.
  const bool lockable = context.outputs()->mutex.try_lock();
  if (lockable) context.outputs()->mutex.unlock();
  release.set_value();
  EXPECT_TRUE(lockable) << "the outputs' lock is held across the wait for the OBS thread";
  EXPECT_TRUE(reset.get().has_value());
}

TEST_F(ObsContextTest, ASecondStartWhileRunningFailsWithThreadFailure) {
  ObsContext context = start();
  auto second = ObsContext::create(testing::test_config(std::make_shared<SinkLines>()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ObsWrapperError::ThreadFailure());
}

TEST_F(ObsContextTest, ShutsDownWithoutLeaksAndStartsAgainInTheSameProcess) {
  { ObsContext first = start(); }
  auto lines = lines_->snapshot();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].second, "OBS context shutdown.");
  EXPECT_EQ(lines.back(), (std::pair<int, std::string>{
                              300,
                              "Number of memory leaks: 0 (this is an issue in the OBS source "
                              "code that cannot be fixed)"}));
  EXPECT_FALSE(obs_initialized());

  ObsContext second = start();
  EXPECT_EQ(run_on_obs_thread(second.runtime(), [] { return obs_initialized(); }), true);
}

TEST_F(ObsContextTest, WithoutAReachableDisplayStartUpFailsWithAClearError) {
  auto config = testing::test_config(lines_);
  config.display_name = ":4711";
  auto context = ObsContext::create(std::move(config));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().kind(), ObsErrorKind::Unexpected);
  EXPECT_EQ(context.error().text(),
            "Failed to initialize OBS runtime: PlatformInitError(\"cannot open the X display "
            "\\\":4711\\\"; libobs needs an X display to start\")");
  // libobs was never touched, so a start with the real display still works.
  ObsContext working = start();
  EXPECT_TRUE(obs_initialized());
}

TEST_F(ObsContextTest, AStartUpThatPanicsFailsThisStartAndEveryLaterOneWithMutexFailure) {
  // The context lock stays poisoned for the rest of the process, so this runs in a child.
  auto run = [this] {
    auto config = testing::test_config(lines_);
    config.log_sink.reset();
    auto first = ObsContext::create(std::move(config));
    auto second = ObsContext::create(testing::test_config(lines_));
    bool ok = !first &&
              first.error() == ObsWrapperError::Unexpected(
                                   "Failed to initialize OBS runtime: "
                                   "RuntimeChannelError(\"Failed to receive "
                                   "initialization result\")") &&
              !second && second.error() == ObsWrapperError::MutexFailure();
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "Logger can never be null");
}

// A libobs kind for the release guard: a libobs data object, counted on release.
struct CountedData {
  using Pointer = obs_data_t*;
  static constexpr std::string_view kGuardName = "_CountedDataGuard";
  static constexpr std::string_view kTarget = "lumbra::test";
  static inline std::atomic<int> released = 0;
  static inline std::atomic<bool> on_obs_thread = false;
  static inline std::thread::id obs_thread;
  static void release(Pointer p) {
    on_obs_thread = std::this_thread::get_id() == obs_thread;
    ++released;
    obs_data_release(p);
  }
};

TEST_F(ObsContextTest, TheLastHolderReleasesTheObjectOnTheObsThreadAfterItsChildren) {
  ObsContext context = start();
  CountedData::obs_thread = context.runtime().thread_id();
  auto created = run_on_obs_thread(context.runtime(), [] { return obs_data_create(); });
  ASSERT_TRUE(created.has_value());
  auto parent = ObsPtr<CountedData>::adopt(*created, context.runtime());
  auto child_raw = run_on_obs_thread(context.runtime(), [] { return obs_data_create(); });
  std::optional<ObsPtr<CountedData>> child =
      ObsPtr<CountedData>::adopt(*child_raw, context.runtime(), parent.keep_alive());
  std::optional<ObsPtr<CountedData>> parent_copy = parent;
  { auto moved = std::move(parent); }
  parent_copy.reset();
  EXPECT_EQ(CountedData::released, 0);  // the child still holds its parent
  std::thread([&] { child.reset(); }).join();
  EXPECT_EQ(CountedData::released, 2);
  EXPECT_TRUE(CountedData::on_obs_thread);
}

// A source type whose destroy waits until the test lets it go (for at most 10 s).
struct HeldDestroy {
  static inline std::promise<void> let_go;
  static inline std::atomic<bool> destroyed{false};
  static const char* name(void*) { return "Held destroy"; }
  static void* create(obs_data_t*, obs_source_t*) { return &destroyed; }
  static void destroy(void*) {
    (void)let_go.get_future().wait_for(std::chrono::seconds(10));
    destroyed = true;
  }
};

TEST_F(ObsContextTest, AfterTheWaitForDestroyedObjectsASourceReleasedBeforeItIsDestroyed) {
  ObsContext context = start();
  auto released = run_on_obs_thread(context.runtime(), [] {
    obs_source_info info{};
    info.id = "lumbra_held_destroy";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.get_name = &HeldDestroy::name;
    info.create = &HeldDestroy::create;
    info.destroy = &HeldDestroy::destroy;
    obs_register_source(&info);
    obs_source_release(obs_source_create("lumbra_held_destroy", "held", nullptr, nullptr));
  });
  ASSERT_TRUE(released.has_value());
  // libobs destroys it on a thread of its own, after the release has returned.
  EXPECT_FALSE(HeldDestroy::destroyed);
  HeldDestroy::let_go.set_value();
  EXPECT_TRUE(context.wait_for_destroyed_objects().has_value());
  EXPECT_TRUE(HeldDestroy::destroyed);
}

}  // namespace
}  // namespace lumbra
