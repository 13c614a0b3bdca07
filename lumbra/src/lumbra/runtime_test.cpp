// The OBS thread with libobs started for real (display harness).
#include "lumbra/runtime.h"

#include <gtest/gtest.h>
#include <obs/obs.h>

#include <chrono>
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

// libobs with a short call bound, an OBS thread that a test can hold inside a closure, and a
// notice that counts how often the runtime reported itself unresponsive.
class WedgedObsThreadTest : public ::testing::Test {
 protected:
  static constexpr auto kBound = std::chrono::milliseconds(300);

  void SetUp() override {
    auto config = testing::test_config(lines_);
    config.call_bound = kBound;
    config.unresponsive_notice = [notices = notices_] { ++*notices; };
    auto context = ObsContext::create(std::move(config));
    ASSERT_TRUE(context.has_value()) << context.error().display();
    context_.emplace(std::move(*context));
  }
  void TearDown() override {
    release();
    context_.reset();
  }

  const ObsRuntime& runtime() { return context_->runtime(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  // A closure that holds the OBS thread until release(); `token` lives as long as it does.
  auto blocking_closure(std::shared_ptr<int> token) {
    return [token, held = held_] {
      held.wait();
      return *token;
    };
  }
  // Waits (generously) until only the test holds `token`: the closure that held it is gone.
  static bool closure_released(const std::shared_ptr<int>& token) {
    for (int i = 0; i < 3000 && token.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return token.use_count() == 1;
  }

  std::shared_ptr<testing::SinkLines> lines_ = std::make_shared<testing::SinkLines>();
  std::shared_ptr<std::atomic<int>> notices_ = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
  bool released_ = false;
  std::optional<ObsContext> context_;
};

TEST_F(WedgedObsThreadTest, AWaitPastTheBoundFailsMarksTheRuntimeAndLaterCallsFailUnqueued) {
  ScopedSubscriber log;
  auto token = std::make_shared<int>(5);
  auto waited = run_on_obs_thread(runtime(), blocking_closure(token));
  ASSERT_FALSE(waited.has_value());
  const auto no_answer =
      ObsWrapperError::RuntimeChannelError("OBS thread did not answer within 300 ms");
  EXPECT_EQ(waited.error(), no_answer);
  EXPECT_TRUE(runtime().unresponsive());
  EXPECT_EQ(notices_->load(), 1);
  EXPECT_EQ(log->count("The OBS thread did not answer within 300 ms; libobs has stopped answering"),
            1u);

  // Later callers fail at once and their closures are never handed over.
  bool later_ran = false;
  EXPECT_EQ(run_on_obs_thread(runtime(), [&later_ran] { later_ran = true; }),
            std::unexpected(no_answer));
  EXPECT_EQ(notices_->load(), 1);

  // The held closure, let go, finishes on the OBS thread and its result goes nowhere; the
  // thread serves on.
  release();
  EXPECT_TRUE(closure_released(token));
  std::promise<void> served;
  ASSERT_TRUE(run_on_obs_thread_detached(runtime(), [&served] { served.set_value(); }));
  EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(later_ran);
  EXPECT_TRUE(runtime().unresponsive());
}

TEST_F(WedgedObsThreadTest, AReleaseGuardPastTheBoundLeaksItsReferenceAndLogs) {
  ScopedSubscriber log;
  auto data = context_->new_data();
  ASSERT_TRUE(data.has_value());
  auto token = std::make_shared<int>(1);
  ASSERT_TRUE(run_on_obs_thread_detached(runtime(), blocking_closure(token)));
  { auto dropped = std::move(*data); }
  EXPECT_TRUE(runtime().unresponsive());
  EXPECT_EQ(notices_->load(), 1);
  EXPECT_EQ(log->count("_ObsDataDropGuard could not release its libobs object: "
                       "RuntimeChannelError(\"OBS thread did not answer within 300 ms\")"),
            1u);
  release();
  EXPECT_TRUE(closure_released(token));
}

}  // namespace
}  // namespace lumbra
