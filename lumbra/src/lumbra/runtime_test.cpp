// The OBS thread with libobs started for real (display harness).
#include "lumbra/runtime.h"

#include <gtest/gtest.h>
#include <obs/obs.h>

#include <future>
#include <thread>

#include "lumbra/obs_test_support.h"

namespace lumbra {
namespace {

using testing::ScopedSubscriber;

class ObsThreadTest : public testing::LibobsTest {
 protected:
  // The OBS thread lowers the count only after it has delivered a result, so a caller that
  // has its answer may still see its own command counted for a moment.
  std::size_t settled_queued_commands() {
    for (int i = 0; i < 500 && runtime().queued_commands() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return runtime().queued_commands();
  }
};

TEST_F(ObsThreadTest, ClosuresFromSeveralThreadsRunOnTheObsThreadInEachSendersOrder) {
  constexpr int kThreads = 4, kCalls = 50;
  std::vector<std::pair<int, int>> ran;  // touched only on the OBS thread
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto done = run_on_obs_thread(runtime(), [&, t, i] {
          EXPECT_TRUE(runtime().is_obs_thread());
          ran.emplace_back(t, i);
          return i;
        });
        ASSERT_EQ(done, i);
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_EQ(ran.size(), std::size_t{kThreads * kCalls});
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++) << "sender " << t;
  EXPECT_EQ(settled_queued_commands(), 0u);
}

TEST_F(ObsThreadTest, ACallFromInsideAClosureRunsInPlaceWithoutCountingOrQueueing) {
  auto outer = run_on_obs_thread(runtime(), [&] {
    std::size_t counted = runtime().queued_commands();
    auto inner = run_on_obs_thread(runtime(), [&] { return runtime().queued_commands(); });
    bool detached_ran = false;
    auto detached = run_on_obs_thread_detached(runtime(), [&] { detached_ran = true; });
    return counted == inner.value() && detached.has_value() && detached_ran;
  });
  ASSERT_TRUE(outer.has_value());
  EXPECT_TRUE(*outer);
}

TEST_F(ObsThreadTest, WarnsOnlyWhenMoreThanFiftyCommandsAreOutstanding) {
  ScopedSubscriber log;
  const std::string warning = "More than 50 queued commands. Try to batch them together.";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(run_on_obs_thread_detached(runtime(), [released] { released.wait(); }));
  // The blocked command counts as one: 50 more find 1..50 outstanding.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(run_on_obs_thread_detached(runtime(), [] {}));
  EXPECT_EQ(log->count(warning), 0u);
  ASSERT_TRUE(run_on_obs_thread_detached(runtime(), [] {}));  // finds 51
  EXPECT_EQ(log->count(warning), 1u);
  EXPECT_EQ(runtime().queued_commands(), 52u);
  release.set_value();
  // A waited call also finds more than 50 unless the thread has caught up; either way it
  // runs and answers.
  EXPECT_EQ(run_on_obs_thread(runtime(), [] { return 7; }), 7);
  EXPECT_EQ(settled_queued_commands(), 0u);
}

TEST_F(ObsThreadTest, ADetachedCommandRunsBeforeALaterWaitedOneFromTheSameThread) {
  std::vector<int> order;
  ASSERT_TRUE(run_on_obs_thread_detached(runtime(), [&] { order.push_back(1); }));
  ASSERT_TRUE(run_on_obs_thread(runtime(), [&] { order.push_back(2); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ObsThreadTest, AThrowingClosureFailsOnlyItsOwnCall) {
  bool broken = true;
  auto failed = run_on_obs_thread(runtime(), [&broken]() -> int {
    if (broken) throw std::logic_error("broken");
    return 0;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            ObsWrapperError::RuntimeChannelError("OBS thread dropped the response channel"));
  EXPECT_EQ(run_on_obs_thread(runtime(), [] { return 3; }), 3);
}

TEST_F(ObsThreadTest, AnErrorResultComesBackAsTheClosuresValue) {
  auto result = run_on_obs_thread(runtime(), []() -> std::expected<int, ObsWrapperError> {
    return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), ObsErrorKind::NullPointer);
}

TEST_F(ObsThreadTest, ReleasingTheLastHandleRunsQueuedCommandsThenShutsLibobsDown) {
  std::atomic<int> ran = 0;
  ObsRuntime kept = runtime();
  context_.reset();
  // `kept` alone still holds libobs up.
  EXPECT_EQ(run_on_obs_thread(kept, [] { return obs_initialized(); }), true);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(run_on_obs_thread_detached(kept, [&] { ++ran; }));
  }
  { ObsRuntime last = std::move(kept); }
  EXPECT_EQ(ran.load(), 10);
  EXPECT_FALSE(obs_initialized());
  auto lines = lines_->snapshot();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], (std::pair<int, std::string>{300, "OBS context shutdown."}));
  EXPECT_EQ(lines.back().first, 300) << lines.back().second;
  EXPECT_TRUE(lines.back().second.starts_with("Number of memory leaks: "));
}

}  // namespace
}  // namespace lumbra
