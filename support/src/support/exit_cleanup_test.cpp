#include "support/exit_cleanup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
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

}  // namespace
}  // namespace support
