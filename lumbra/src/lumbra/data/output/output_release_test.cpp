// The release of an output with libobs started for real (display harness): an output type of
// the test's own, registered in process, whose end of capture comes a moment after its stop,
// on another thread, as libobs's own end-of-capture does.
#include "lumbra/data/output/output_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lumbra/data/output/output_signals.h"
#include "lumbra/obs_test_support.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLateEndId = "lumbra_test_late_end";

// The private data of one late-ending output: its stop hands the end of capture to a thread
// that calls it `delay` later.
struct LateEnd {
  LateEnd(obs_output_t* o, std::chrono::microseconds d) : output(o), delay(d) {}
  obs_output_t* output;  // not owned: libobs owns the output and destroys this data with it
  std::chrono::microseconds delay;
  std::atomic<bool> capturing{false};
  std::jthread ender;  // only libobs's start, stop and destroy calls touch it
};

const char* late_end_name(void*) {
  return "Lumbra late-ending test output";
}

void* late_end_create(obs_data_t* settings, obs_output_t* output) {
  auto delay = std::chrono::microseconds(obs_data_get_int(settings, "delay_us"));
  return std::make_unique<LateEnd>(output, delay).release();
}

void late_end_destroy(void* data) {
  std::unique_ptr<LateEnd>(static_cast<LateEnd*>(data));
}

bool late_end_start(void* data) {
  auto* late = static_cast<LateEnd*>(data);
  late->capturing = true;
  if (!obs_output_begin_data_capture(late->output, 0)) late->capturing = false;
  return late->capturing;
}

// Stops that reached a late-ending output libobs still counted active after its first stop:
// its destroy's forced stop, the one that may wait for good.
std::atomic<int> forced_stops{0};

// libobs runs an output's stop again when it destroys one it counts active: only the first
// run ends the capture.
void late_end_stop(void* data, uint64_t) {
  auto* late = static_cast<LateEnd*>(data);
  if (!late->capturing.exchange(false)) {
    if (obs_output_active(late->output)) ++forced_stops;
    return;
  }
  late->ender = std::jthread([output = late->output, delay = late->delay] {
    std::this_thread::sleep_for(delay);
    obs_output_end_data_capture(output);
  });
}

void late_end_frame(void*, video_data*) {}

// On the OBS thread; libobs forgets registered types at shut-down.
void register_late_end_type() {
  if (obs_output_get_display_name(kLateEndId) != nullptr) return;
  obs_output_info info{};
  info.id = kLateEndId;
  info.flags = OBS_OUTPUT_VIDEO;
  info.get_name = &late_end_name;
  info.create = &late_end_create;
  info.destroy = &late_end_destroy;
  info.start = &late_end_start;
  info.stop = &late_end_stop;
  info.raw_video = &late_end_frame;
  obs_register_output(&info);
}

// Calls `round(i)` for i in [0, rounds) on a thread of its own. A round that has not returned
// within `bound` waits for good inside libobs: libobs's shut-down would then wait for it too,
// so the process is ended here with a failure instead of hanging.
void run_rounds_bounded(int rounds, std::chrono::seconds bound, std::function<void(int)> round) {
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;  // guarded by mutex
  std::jthread worker([&] {
    for (int i = 0; i < rounds; ++i) {
      round(i);
      std::lock_guard lock(mutex);
      done = i + 1;
      changed.notify_all();
    }
  });
  std::unique_lock lock(mutex);
  while (done < rounds) {
    const int seen = done;
    if (!changed.wait_for(lock, bound, [&] { return done != seen; })) {
      std::fprintf(stderr, "FAILED: round %d of %d did not return within %lld s\n", seen + 1,
                   rounds, static_cast<long long>(bound.count()));
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
  }
}

class OutputReleaseTest : public testing::LibobsTest {
 protected:
  // A started late-ending output named `name`: the reference obs_output_create returned.
  obs_output_t* started_output(const std::string& name, std::chrono::microseconds delay) {
    auto output = run_on_obs_thread(runtime(), [name, delay] {
      register_late_end_type();
      obs_data_t* settings = obs_data_create();
      obs_data_set_int(settings, "delay_us", delay.count());
      obs_output_t* made = obs_output_create(kLateEndId, name.c_str(), settings, nullptr);
      obs_data_release(settings);
      if (made != nullptr && !obs_output_start(made)) {
        obs_output_release(made);
        return static_cast<obs_output_t*>(nullptr);
      }
      return made;
    });
    EXPECT_TRUE(output.has_value() && *output != nullptr) << name << " did not start";
    return output ? *output : nullptr;
  }

  bool exists(const std::string& name) {
    return *run_on_obs_thread(runtime(), [name] {
      obs_output_t* found = obs_get_output_by_name(name.c_str());
      obs_output_release(found);
      return found != nullptr;
    });
  }
};

// Where the last reference goes: from another thread through the OBS thread, or in place on
// the OBS thread itself (a closure holding the last handle).
enum class ReleasedFrom { OtherThread, ObsThread };

class StopThenReleaseTest : public OutputReleaseTest,
                            public ::testing::WithParamInterface<ReleasedFrom> {};

TEST_P(StopThenReleaseTest, AnOutputStoppedAndReleasedAtOnceIsReleasedWithoutWaitingForGood) {
  constexpr int kRounds = 200;
  run_rounds_bounded(kRounds, 30s, [this](int round) {
    const std::string name = "late-end-" + std::to_string(round);
    // The end of capture lands anywhere in the first millisecond after the stop, where
    // libobs's destroy checks the output's activity and stops it again.
    obs_output_t* raw = started_output(name, std::chrono::microseconds(round * 5));
    if (raw == nullptr) return;
    std::optional<ObsOutputPtr> output = ObsOutputPtr::adopt(raw, runtime());
    if (GetParam() == ReleasedFrom::OtherThread) {
      ASSERT_TRUE(run_on_obs_thread(runtime(), [ptr = *output] { obs_output_stop(ptr.get()); }));
      output.reset();
    } else {
      ASSERT_TRUE(run_on_obs_thread(runtime(), [held = std::exchange(output, {})]() mutable {
        obs_output_stop(held->get());
        held.reset();
      }));
    }
    EXPECT_FALSE(exists(name)) << "the output was kept instead of released";
    // With a release that did not wait, libobs force-stopped the output in every round here
    // (400 of 400); such a forced stop waits for good when the end of capture lands inside
    // it (the packet tap's did 1 in 750 times at load 40 on 8 CPUs).
    EXPECT_EQ(forced_stops.exchange(0), 0) << "libobs destroyed " << name << " while active";
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, StopThenReleaseTest,
                         ::testing::Values(ReleasedFrom::OtherThread, ReleasedFrom::ObsThread),
                         [](const auto& info) {
                           return info.param == ReleasedFrom::OtherThread ? "FromAnotherThread"
                                                                          : "OnTheObsThread";
                         });

TEST_F(OutputReleaseTest, AnOutputStillActiveAtTheBoundIsKeptWithAWarningNamingIt) {
  testing::ScopedSubscriber log(support::LogCapture::up_to(support::Level::Warn));
  obs_output_t* raw = started_output("never-stopped", 0us);
  ASSERT_NE(raw, nullptr);

  auto released =
      run_on_obs_thread(runtime(), [raw] { return release_output_when_inactive(raw, 200ms); });
  ASSERT_TRUE(released.has_value());
  EXPECT_FALSE(*released);
  EXPECT_TRUE(exists("never-stopped"));
  auto warned = log->find(
      "output 'never-stopped' is still active; its reference is kept until the process ends, "
      "not released");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, support::Level::Warn);

  // Once stopped, the same output is released as usual.
  auto after_stop = run_on_obs_thread(runtime(), [raw] {
    obs_output_stop(raw);
    return release_output_when_inactive(raw, 60s);
  });
  ASSERT_TRUE(after_stop.has_value());
  EXPECT_TRUE(*after_stop);
  EXPECT_FALSE(exists("never-stopped"));
}

}  // namespace
}  // namespace lumbra
