/*
 * Tests the bounded queue's dropping and ordering, and that finishing a LineWriter drains every
 * queued line into the daily file before the writer thread stops. The queue tests run on one
 * thread, so wait_take never blocks there: each time it is called, lines are already queued or the
 * queue is closed.
 */
#include "tolvar_logging/line_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tolvar_logging {
namespace {

namespace fs = std::filesystem;

// With capacity 3 the fourth push is refused. The three queued lines come back in one batch, in
// push order.
TEST(LossyLineQueue, DropsNewLinesWhenFullAndKeepsQueuedOrder) {
  LossyLineQueue queue(3);
  const auto now = LogClock::now();
  EXPECT_TRUE(queue.push({"a", now}));
  EXPECT_TRUE(queue.push({"b", now}));
  EXPECT_TRUE(queue.push({"c", now}));
  EXPECT_FALSE(queue.push({"d", now}));

  auto taken = queue.wait_take();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 3u);
  EXPECT_EQ((*taken)[0].text, "a");
  EXPECT_EQ((*taken)[2].text, "c");
  // Taking makes room again.
  EXPECT_TRUE(queue.push({"e", now}));
}

// After close, wait_take still hands out the one queued line. The second call finds the queue
// closed and empty, so it returns nullopt instead of blocking.
TEST(LossyLineQueue, AClosedQueueRefusesLinesButHandsOutTheQueuedOnes) {
  LossyLineQueue queue(10);
  const auto now = LogClock::now();
  queue.push({"a", now});
  queue.close();
  EXPECT_FALSE(queue.push({"b", now}));
  auto taken = queue.wait_take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_FALSE(queue.wait_take());
}

// All 10,000 lines share one time point, so the order in the file can come only from the queue
// order. The capacity of 128,000 means none of them is dropped.
TEST(LineWriter, FinishWritesEveryQueuedLineInOrderEvenWithinOneMicrosecond) {
  // The process id keeps test runs apart, and remove_all first clears what an earlier run left
  // behind.
  const auto dir = fs::temp_directory_path() / ("tolvar-line-writer-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto now = LogClock::now();
  auto file = DailyLogFile::open(dir, "app", 7, now);
  ASSERT_TRUE(file) << file.error();
  const auto path = (*file)->current_path();

  LineWriter writer(std::move(*file), 128'000);
  std::string expected;
  for (int i = 0; i < 10'000; ++i) {
    auto line = std::to_string(i) + "\n";
    ASSERT_TRUE(writer.push(line, now));
    expected += line;
  }
  // The 30-second limit lets the writer finish and be joined before the file is read. A detached
  // writer could still be writing.
  writer.finish(std::chrono::seconds(30));
  // finish closed the queue, so this push is refused.
  EXPECT_FALSE(writer.push("late\n", now));

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), expected);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvar_logging
