/*
 * Implements the Ticker's due-time arithmetic and the Select loop. wait() clears the shared
 * signal, then scans the active entries round-robin from start_ and serves the first ready one. If
 * none is ready, it sleeps on the signal's condition variable until a waker fires or the earliest
 * ticker deadline passes. Wakers hold the SelectSignal by shared_ptr, so they remain callable
 * after the Select is gone.
 */
#include "support/channel.h"

#include <algorithm>
#include <thread>

namespace support {

Ticker::Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

std::optional<Ticker::Clock::time_point> Ticker::try_recv() {
  const auto now = Clock::now();
  if (now < next_) return std::nullopt;
  const auto due = next_;
  // A reader that fell behind by more than a period gets one tick, not a burst of them.
  next_ += period_;
  // Example: period 10ms, next_ at 100, read at 135: due is 100 and next_ becomes 110, still not
  // after 135, so it is reset to 145 and the ticks at 110 to 130 are never delivered.
  if (next_ <= now) next_ = now + period_;
  return due;
}

Ticker::Clock::time_point Ticker::recv() {
  std::this_thread::sleep_until(next_);
  // try_recv rechecks the clock, so a sleep that ends before next_ just sleeps again rather than
  // returning a tick that is not due.
  for (;;) {
    if (auto due = try_recv()) return *due;
    std::this_thread::sleep_until(next_);
  }
}

void detail::SelectSignal::notify() {
  {
    std::lock_guard lock(mutex);
    signalled = true;
  }
  // Notifying after the lock is released lets the woken waiter take the mutex without blocking on
  // the notifier.
  cv.notify_one();
}

Select::Select() : signal_(std::make_shared<detail::SelectSignal>()) {}

Waker Select::waker() const {
  return [signal = signal_] { signal->notify(); };
}

std::size_t Select::add_entry(std::function<bool()> ready, std::function<void()> serve) {
  entries_.push_back(Entry{std::move(ready), std::move(serve)});
  return entries_.size() - 1;
}

void Select::remove(std::size_t index) {
  entries_.at(index).active = false;
}

std::optional<std::size_t> Select::find_ready() const {
  const auto n = entries_.size();
  for (std::size_t step = 0; step < n; ++step) {
    // Example: three entries with start_ 2 are checked in the order 2, 0, 1.
    const auto index = (start_ + step) % n;
    if (entries_[index].active && entries_[index].ready()) return index;
  }
  return std::nullopt;
}

std::optional<Ticker::Clock::time_point> Select::earliest_deadline() const {
  std::optional<Ticker::Clock::time_point> earliest;
  for (const auto& entry : entries_) {
    if (entry.active && entry.ticker && (!earliest || entry.ticker->deadline() < *earliest)) {
      earliest = entry.ticker->deadline();
    }
  }
  return earliest;
}

std::size_t Select::wait() {
  for (;;) {
    // With every entry removed, nothing could ever wake the wait, so it fails instead of blocking
    // for ever.
    if (std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.active; })) {
      throw std::logic_error("select has no input to wait on");
    }
    // Clearing the signal before looking means a wake-up that lands between the look and
    // the wait below is not lost.
    {
      std::lock_guard lock(signal_->mutex);
      signal_->signalled = false;
    }
    if (auto index = find_ready()) {
      // The next search starts just past the served entry, so an input that is always ready cannot
      // win every round.
      start_ = (*index + 1) % entries_.size();
      entries_[*index].serve();
      return *index;
    }
    std::unique_lock lock(signal_->mutex);
    if (auto deadline = earliest_deadline()) {
      // The timed wait returns at the earliest ticker deadline so that ticker reads as ready on
      // the next pass. The predicate ignores spurious wake-ups.
      signal_->cv.wait_until(lock, *deadline, [&] { return signal_->signalled; });
    } else {
      signal_->cv.wait(lock, [&] { return signal_->signalled; });
    }
  }
}

}  // namespace support
