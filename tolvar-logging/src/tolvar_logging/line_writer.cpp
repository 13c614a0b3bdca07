#include "tolvar_logging/line_writer.h"

#include <future>
#include <utility>

namespace tolvar_logging {

bool LossyLineQueue::push(QueuedLine line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || lines_.size() >= capacity_) {
      return false;
    }
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::optional<std::deque<QueuedLine>> LossyLineQueue::wait_take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
  if (lines_.empty()) {
    return std::nullopt;
  }
  return std::exchange(lines_, {});
}

void LossyLineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

struct LineWriter::Shared {
  Shared(std::unique_ptr<DailyLogFile> f, std::size_t capacity)
      : queue(capacity), file(std::move(f)) {}
  LossyLineQueue queue;
  std::unique_ptr<DailyLogFile> file;  // used by the writer thread only
  std::promise<void> stopped;
};

LineWriter::LineWriter(std::unique_ptr<DailyLogFile> file, std::size_t capacity)
    : shared_(std::make_shared<Shared>(std::move(file), capacity)),
      thread_(&LineWriter::run, shared_) {}

LineWriter::~LineWriter() {
  finish(kFinishLimit);
}

bool LineWriter::push(std::string line, LogClock::time_point time) {
  return shared_->queue.push({std::move(line), time});
}

void LineWriter::finish(std::chrono::milliseconds limit) {
  std::call_once(finished_, [&] {
    auto stopped = shared_->stopped.get_future();
    shared_->queue.close();
    if (stopped.wait_for(limit) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();
    }
  });
}

void LineWriter::run(std::shared_ptr<Shared> shared) {
  while (auto lines = shared->queue.wait_take()) {
    for (const auto& line : *lines) {
      try {
        shared->file->write(line.text, line.time);
      } catch (const std::exception&) {
        // A full disk or a vanished directory costs lines, never the program: there is
        // nowhere left to report it but standard error, which already has every event.
      }
    }
    // Flushed per batch so that a crash loses at most the batch in hand.
    try {
      shared->file->flush();
    } catch (const std::exception&) {
    }
  }
  shared->stopped.set_value();
}

}  // namespace tolvar_logging
