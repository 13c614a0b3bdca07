// The lossy background writer of the log files: any thread queues finished lines, one
// writer thread appends them to the daily file. Logging threads never block on the file:
// when the queue is full, new lines are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tolvar_logging/daily_file.h"

namespace tolvar_logging {

// A line with the time of its event, which picks its day's file.
struct QueuedLine {
  std::string text;
  LogClock::time_point time;
};

// Bounded queue between logging threads and the writer thread; any thread may call it.
class LossyLineQueue {
 public:
  explicit LossyLineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the line was dropped: the queue is full or closed.
  bool push(QueuedLine line);
  // Blocks until lines are waiting and takes them all, in queued order; nullopt once the
  // queue is closed and empty.
  std::optional<std::deque<QueuedLine>> wait_take();
  // Refuses further lines; the lines already queued can still be taken.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedLine> lines_;  // guarded by mutex_
  bool closed_ = false;           // guarded by mutex_
};

// Owns the writer thread. Construct, push and finish from any thread.
class LineWriter {
 public:
  LineWriter(std::unique_ptr<DailyLogFile> file, std::size_t capacity);
  // finish(kFinishLimit).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  static constexpr std::chrono::milliseconds kFinishLimit{1000};

  // False when the line was dropped.
  bool push(std::string line, LogClock::time_point time);

  // Writes out the lines queued so far and stops the writer thread, waiting at most
  // `limit` for that; a writer still busy then is left to finish on its own. Lines pushed
  // afterwards are dropped. Only the first call has an effect.
  void finish(std::chrono::milliseconds limit);

 private:
  struct Shared;
  static void run(std::shared_ptr<Shared> shared);

  // The writer thread holds the other reference, so a writer left to finish on its own
  // still has its queue and file.
  std::shared_ptr<Shared> shared_;
  std::once_flag finished_;
  std::thread thread_;
};

}  // namespace tolvar_logging
