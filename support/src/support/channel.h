// Channels: the one way threads hand values to each other in this program.
//
// Kinds:
//   unbounded<T>()         multi-producer queue without limit (command queues).
//   bounded<T>(capacity)   the same with a limit; capacity 1 makes a one-slot notice.
//   oneshot<T>()           carries at most one value (reply slots).
//   broadcast<T>(capacity) every receiver sees every item sent after it subscribed; a
//                          receiver that falls more than `capacity` items behind is told
//                          how many it missed and continues with the oldest item still held.
//   Ticker                 periodic ticks, a select input.
//   Select                 blocks until one of several inputs is ready and runs its handler.
//
// Thread rules:
//   - Senders may be copied and used from any thread. Each receiver is owned by one thread
//     at a time (it is move-only); its calls are internally locked all the same.
//   - A receiver's waker is called after every item that reaches it and once when the
//     channel closes (the last sender is gone), on the thread that sent or closed, with no
//     channel lock held. It may be called spuriously, so the woken side drains with
//     try_recv(). If the receiver is already ready when the waker is set, it is called at
//     once on the setting thread, so no wake-up is lost. A waker must not block; the IPC
//     server's waker only posts to its io_context.
//   - Dropping values (queued items when a receiver goes, an unsent oneshot sender) never
//     happens under a channel lock, because those values may own other channels' ends.
//
// Failures: a send to a channel whose receiver is gone fails at once and hands the value
// back in SendError. Receiving from a channel whose senders are all gone and which holds
// nothing more yields "closed" (nullopt, RecvError::Closed or BroadcastStatus::Closed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace support {

using Waker = std::function<void()>;

// A send refused because the receiver is gone; the value comes back to the caller.
template <class T>
struct SendError {
  T value;
};

enum class TrySendStatus { Full, Closed };

template <class T>
struct TrySendError {
  T value;
  TrySendStatus status;
};

// Why a non-blocking or timed receive gave no item.
enum class RecvError { Empty, Timeout, Closed };

namespace detail {

inline void wake(const std::shared_ptr<Waker>& waker) {
  if (waker && *waker) (*waker)();
}

// A receiver's set_waker: `store` keeps the waker (empty: none) under `mutex` and answers
// whether the receiver is ready already; a ready receiver's waker is called at once.
template <class Store>
void install_waker(std::mutex& mutex, Waker waker, Store store) {
  auto shared = waker ? std::make_shared<Waker>(std::move(waker)) : nullptr;
  bool ready;
  {
    std::lock_guard lock(mutex);
    ready = store(shared);
  }
  if (ready) wake(shared);
}

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;  // receiver waits on it
  std::condition_variable not_full;   // bounded senders wait on it
  const std::size_t capacity;         // 0 means unbounded
  std::deque<T> queue;                // guarded by mutex
  std::size_t senders = 1;            // guarded by mutex
  bool receiver_alive = true;         // guarded by mutex
  std::shared_ptr<Waker> waker;       // guarded by mutex

  bool ready_locked() const { return !queue.empty() || senders == 0; }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class U>
std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
}  // namespace detail

// Sending end of an unbounded or bounded channel. Copyable; any thread.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; on a bounded channel blocks while it is full. Fails when the
  // receiver is gone (also while blocked).
  std::expected<void, SendError<T>> send(T value) const {
    std::unique_lock lock(state_->mutex);
    if (state_->capacity != 0) {
      state_->not_full.wait(
          lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    }
    return push_locked(std::move(lock), std::move(value));
  }

  // Queues `value` without blocking; refused with Full when a bounded channel is full.
  std::expected<void, TrySendError<T>> try_send(T value) const {
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_alive && state_->capacity != 0 &&
        state_->queue.size() >= state_->capacity) {
      return std::unexpected(TrySendError<T>{std::move(value), TrySendStatus::Full});
    }
    auto sent = push_locked(std::move(lock), std::move(value));
    if (!sent) {
      return std::unexpected(TrySendError<T>{std::move(sent.error().value), TrySendStatus::Closed});
    }
    return {};
  }

  // True while the receiver exists.
  bool is_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_queue(std::size_t);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::expected<void, SendError<T>> push_locked(std::unique_lock<std::mutex> lock, T value) const {
    if (!state_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    state_->queue.push_back(std::move(value));
    auto waker = state_->waker;
    lock.unlock();
    state_->not_empty.notify_one();
    detail::wake(waker);
    return {};
  }

  void release() {
    if (!state_) return;
    std::shared_ptr<Waker> waker;
    bool closed;
    {
      std::lock_guard lock(state_->mutex);
      closed = --state_->senders == 0;
      if (closed) waker = state_->waker;
    }
    if (closed) state_->not_empty.notify_all();
    detail::wake(waker);
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// Receiving end of an unbounded or bounded channel. Move-only; one consumer.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Blocks until an item arrives; nullopt when every sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return state_->ready_locked(); });
    auto item = take_or(std::move(lock), RecvError::Closed);
    if (!item) return std::nullopt;
    return std::move(*item);
  }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take_or(std::move(lock), RecvError::Empty);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait_for(lock, timeout, [&] { return state_->ready_locked(); });
    return take_or(std::move(lock), RecvError::Timeout);
  }

  // An item is waiting or the channel is closed: the next try_recv will not say Empty.
  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready_locked();
  }

  // See the thread rules above. An empty function removes the waker.
  void set_waker(Waker waker) {
    detail::install_waker(state_->mutex, std::move(waker), [&](std::shared_ptr<Waker> shared) {
      state_->waker = std::move(shared);
      return state_->ready_locked();
    });
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_queue(std::size_t);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> take_or(std::unique_lock<std::mutex> lock, RecvError when_empty) {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::Closed : when_empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->waker.reset();
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

namespace detail {
template <class U>
std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<QueueState<U>>(capacity);
  return {Sender<U>(state), Receiver<U>(state)};
}
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return detail::make_queue<T>(0);
}

// capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("bounded channel needs a capacity of at least 1");
  return detail::make_queue<T>(capacity);
}

// ---------------------------------------------------------------------------------------
// One-shot channel.

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;        // guarded by mutex
  bool sender_alive = true;      // guarded by mutex; false once sent or dropped
  bool receiver_alive = true;    // guarded by mutex
  std::shared_ptr<Waker> waker;  // guarded by mutex

  bool ready_locked() const { return value.has_value() || !sender_alive; }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sending end of a one-shot channel. Move-only; sends at most once. Dropping it unsent
// closes the channel, so the receiver gets nullopt.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands `value` to the receiver without blocking; fails when the receiver is gone.
  // A second send is a broken invariant (throws std::logic_error).
  std::expected<void, SendError<T>> send(T value) {
    if (!state_) throw std::logic_error("oneshot sender used twice");
    auto state = std::move(state_);
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      if (!state->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
      state->value.emplace(std::move(value));
      waker = state->waker;
    }
    state->cv.notify_all();
    detail::wake(waker);
    return {};
  }

  // True while the receiver exists and nothing was sent yet.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      waker = state->waker;
    }
    state->cv.notify_all();
    detail::wake(waker);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receiving end of a one-shot channel. Move-only. After its value was taken it reports
// closed.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Blocks until the value arrives; nullopt when the sender was dropped without sending.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->ready_locked(); });
    return take_locked();
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->ready_locked()) return std::unexpected(RecvError::Empty);
    auto value = take_locked();
    if (!value) return std::unexpected(RecvError::Closed);
    return std::move(*value);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->ready_locked(); })) {
      return std::unexpected(RecvError::Timeout);
    }
    auto value = take_locked();
    if (!value) return std::unexpected(RecvError::Closed);
    return std::move(*value);
  }

  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready_locked();
  }

  // See the thread rules at the top of this file.
  void set_waker(Waker waker) {
    detail::install_waker(state_->mutex, std::move(waker), [&](std::shared_ptr<Waker> shared) {
      state_->waker = std::move(shared);
      return state_->ready_locked();
    });
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::optional<T> take_locked() {
    std::optional<T> value;
    value.swap(state_->value);
    return value;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<T> dropped;
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    state->waker.reset();
    dropped.swap(state->value);
    // `dropped` is destroyed after the lock is released (declared before the guard).
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------
// Broadcast channel.

enum class BroadcastStatus {
  Lagged,  // `missed` items were overwritten before this receiver read them
  Closed,  // every sender is gone and this receiver has read everything
  Empty,   // try_recv only: nothing new yet
};

struct BroadcastError {
  BroadcastStatus status;
  std::uint64_t missed = 0;  // Lagged only
};

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::uint64_t seq = 0;
    std::optional<T> value;  // reset once every receiver counted in `unread` has read it
    std::size_t unread = 0;
  };

  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Slot> ring;     // guarded by mutex; item `seq` sits at seq % size
  std::uint64_t tail = 0;     // guarded by mutex; sequence number of the next item
  std::size_t senders = 1;    // guarded by mutex
  std::uint64_t next_id = 0;  // guarded by mutex
  std::map<std::uint64_t, std::shared_ptr<Waker>> receivers;  // guarded by mutex; by id

  std::uint64_t oldest_locked() const { return tail > ring.size() ? tail - ring.size() : 0; }

  std::vector<std::shared_ptr<Waker>> wakers_locked() const {
    std::vector<std::shared_ptr<Waker>> wakers;
    for (const auto& [id, waker] : receivers) {
      if (waker) wakers.push_back(waker);
    }
    return wakers;
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sending end of a broadcast channel. Copyable; any thread. T must be copyable.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Offers `value` to every current receiver and returns how many there are. With none the
  // value is dropped and 0 returned. Never blocks: a full ring overwrites its oldest item.
  std::size_t send(T value) const {
    std::optional<T> overwritten;
    std::vector<std::shared_ptr<Waker>> wakers;
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers.size();
      if (receivers == 0) return 0;
      auto& slot = state_->ring[state_->tail % state_->ring.size()];
      overwritten.swap(slot.value);
      slot.seq = state_->tail++;
      slot.value.emplace(std::move(value));
      slot.unread = receivers;
      wakers = state_->wakers_locked();
    }
    state_->cv.notify_all();
    for (const auto& waker : wakers) detail::wake(waker);
    return receivers;
  }

  // A receiver that sees the items sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers.size();
  }

 private:
  template <class U>
  friend BroadcastSender<U> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::vector<std::shared_ptr<Waker>> wakers;
    bool closed;
    {
      std::lock_guard lock(state_->mutex);
      closed = --state_->senders == 0;
      if (closed) wakers = state_->wakers_locked();
    }
    if (closed) state_->cv.notify_all();
    for (const auto& waker : wakers) detail::wake(waker);
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Receiving end of a broadcast channel. Move-only; made by BroadcastSender::subscribe.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
      id_ = other.id_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // Blocks until an item, a lag report or the close. After Lagged{n} the next call
  // continues with the oldest item still held.
  std::expected<T, BroadcastError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return ready_locked(); });
    return take_locked();
  }

  std::expected<T, BroadcastError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  template <class Rep, class Period>
  std::expected<T, BroadcastError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return ready_locked(); });
    return take_locked();
  }

  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return ready_locked();
  }

  // See the thread rules at the top of this file.
  void set_waker(Waker waker) {
    detail::install_waker(state_->mutex, std::move(waker), [&](std::shared_ptr<Waker> shared) {
      state_->receivers[id_] = std::move(shared);
      return ready_locked();
    });
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    id_ = state_->next_id++;
    next_ = state_->tail;
    state_->receivers.emplace(id_, nullptr);
  }

  bool ready_locked() const { return next_ != state_->tail || state_->senders == 0; }

  std::expected<T, BroadcastError> take_locked() {
    if (next_ == state_->tail) {
      auto status = state_->senders == 0 ? BroadcastStatus::Closed : BroadcastStatus::Empty;
      return std::unexpected(BroadcastError{status});
    }
    const auto oldest = state_->oldest_locked();
    if (next_ < oldest) {
      BroadcastError lag{BroadcastStatus::Lagged, oldest - next_};
      next_ = oldest;
      return std::unexpected(lag);
    }
    auto& slot = state_->ring[next_ % state_->ring.size()];
    ++next_;
    if (--slot.unread > 0) return *slot.value;
    T value = std::move(*slot.value);
    slot.value.reset();
    return value;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::vector<T> dropped;
    std::lock_guard lock(state->mutex);
    for (auto seq = std::max(next_, state->oldest_locked()); seq < state->tail; ++seq) {
      auto& slot = state->ring[seq % state->ring.size()];
      if (--slot.unread == 0) {
        dropped.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
    state->receivers.erase(id_);
    // `dropped` is destroyed after the lock is released (declared before the guard).
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next item to read
  std::uint64_t id_ = 0;
};

// capacity must be at least 1.
template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  if (capacity == 0)
    throw std::invalid_argument("broadcast channel needs a capacity of at least 1");
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

// ---------------------------------------------------------------------------------------
// Ticker and Select.

// Periodic ticks; the first is due one period after construction. A late reader gets one
// tick, not a burst: the next is due one period after the missed one, or one period after
// the read when that is later. Owned by one thread; no waker (the IPC server uses its own
// timers).
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period);

  // The due time of the tick it takes, or nullopt when none is due yet.
  std::optional<Clock::time_point> try_recv();
  // Blocks until the next tick and returns its due time.
  Clock::time_point recv();
  Clock::time_point deadline() const { return next_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

namespace detail {

// Shared by a Select and the wakers it installs, which may outlive it.
struct SelectSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;  // guarded by mutex
  void notify();
};

}  // namespace detail

// Waits on several inputs of different kinds. Each add() registers a receiver (or ticker)
// with a handler and returns its index; wait() blocks until at least one is ready, takes
// one item from one ready input, runs that input's handler on the calling thread and
// returns its index. The search for a ready input starts after the one served last, so an
// input that is always ready cannot starve the others.
//
// Handlers get: Receiver and OneshotReceiver: std::optional<T> (nullopt = closed);
// BroadcastReceiver: std::expected<T, BroadcastError>; Ticker: the tick's due time.
// A closed input stays ready; remove() it once its close was handled.
//
// add() installs the Select's own waker on the receiver (replacing any other). The inputs
// must outlive the Select's use; a Select belongs to one thread.
class Select {
 public:
  Select();

  template <class T, class F>
  std::size_t add(Receiver<T>& rx, F handler) {
    return add_optional<T>(rx, std::move(handler));
  }

  template <class T, class F>
  std::size_t add(OneshotReceiver<T>& rx, F handler) {
    return add_optional<T>(rx, std::move(handler));
  }

  template <class T, class F>
  std::size_t add(BroadcastReceiver<T>& rx, F handler) {
    rx.set_waker(waker());
    return add_entry([&rx] { return rx.is_ready(); },
                     [&rx, handler = std::move(handler)]() mutable { handler(rx.try_recv()); });
  }

  template <class F>
  std::size_t add(Ticker& ticker, F handler) {
    auto index = add_entry([&ticker] { return Ticker::Clock::now() >= ticker.deadline(); },
                           [&ticker, handler = std::move(handler)]() mutable {
                             if (auto due = ticker.try_recv()) handler(*due);
                           });
    entries_[index].ticker = &ticker;
    return index;
  }

  // The input at `index` is no longer waited on.
  void remove(std::size_t index);

  // See the class comment. Throws std::logic_error when no input is left to wait on.
  std::size_t wait();

 private:
  struct Entry {
    std::function<bool()> ready;
    std::function<void()> serve;
    Ticker* ticker = nullptr;  // not owned; set for ticker inputs, whose readiness is a time
    bool active = true;
  };

  // A receiver whose handler gets std::optional<T>, nullopt for the close.
  template <class T, class Rx, class F>
  std::size_t add_optional(Rx& rx, F handler) {
    rx.set_waker(waker());
    return add_entry([&rx] { return rx.is_ready(); },
                     [&rx, handler = std::move(handler)]() mutable {
                       auto item = rx.try_recv();
                       handler(item ? std::optional<T>(std::move(*item)) : std::nullopt);
                     });
  }

  Waker waker() const;
  std::size_t add_entry(std::function<bool()> ready, std::function<void()> serve);
  std::optional<std::size_t> find_ready() const;
  std::optional<Ticker::Clock::time_point> earliest_deadline() const;

  std::shared_ptr<detail::SelectSignal> signal_;
  std::vector<Entry> entries_;
  std::size_t start_ = 0;  // where the next search for a ready input begins
};

}  // namespace support
