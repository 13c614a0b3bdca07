#include "support/exit_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {
namespace {

TEST(ExitCleanup, RunsWhatIsStillRegisteredOnceInOrderAndForgetsWhatWasDropped) {
  std::vector<std::string> ran;
  ExitCleanup kept_first([&] { ran.push_back("first"); });
  {
    ExitCleanup dropped([&] { ran.push_back("dropped"); });
  }
  ExitCleanup moved_from([&] { ran.push_back("moved"); });
  ExitCleanup moved_to(std::move(moved_from));
  ExitCleanup replaced([&] { ran.push_back("replaced"); });
  replaced = ExitCleanup([&] { ran.push_back("replacement"); });
  ExitCleanup throwing([] { throw std::runtime_error("gone already"); });
  ExitCleanup last([&] { ran.push_back("last"); });

  run_exit_cleanups();
  run_exit_cleanups();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "moved", "replacement", "last"}));
}

TEST(ExitCleanup, AnOwnersRunRemovesOnceAndAnExitMeanwhileWaitsForItsEnd) {
  std::vector<std::string> ran;
  ExitCleanup owned([&] { ran.push_back("owned"); });
  owned.run();
  owned.run();
  run_exit_cleanups();
  EXPECT_EQ(ran, std::vector<std::string>{"owned"});

  // The process ends from another thread while the owner is in the middle of its removal:
  // the exit must not get on to the removals registered after it (and the process end) before
  // the owner's is done. An exit kept waiting past its bound gives up without running any,
  // which leaves nothing half done either.
  std::mutex mutex;
  std::condition_variable changed;
  bool removal_done = false;
  bool later_ran = false;
  std::thread exit;
  ExitCleanup folder([&] {
    exit = std::thread(run_exit_cleanups);
    std::unique_lock lock(mutex);
    // Time for an exit that does not wait to get on; one that waits never does.
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return later_ran; }))
        << "the exit ran its removals while the owner's removal was still running";
    removal_done = true;
  });
  ExitCleanup later([&] {
    std::lock_guard lock(mutex);
    later_ran = true;
    changed.notify_all();
  });
  folder.run();
  exit.join();
  EXPECT_TRUE(removal_done);
}

}  // namespace
}  // namespace support
