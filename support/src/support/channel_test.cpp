/*
 * Exercises the channel kinds, wakers, Select and Ticker through their public calls, often across
 * threads with std::async or std::thread. Blocking is checked by a short wait_for that must time
 * out before the unblocking step runs. Closing is triggered by moving an end into an inner scope,
 * so it is destroyed there. The order of sends, drops and receives in each test fixes the expected
 * result, so reordering steps changes what is asserted.
 */
#include "support/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace support {
namespace {

using namespace std::chrono_literals;

// Counts the wakers' calls; the calling thread is whoever sent or closed.
struct WakeCounter {
  // The counter is shared, so the copy of the waker stored in the channel and this struct read the
  // same count.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Waker waker() const {
    return [calls = calls] { ++*calls; };
  }
  int count() const { return calls->load(); }
};

TEST(UnboundedChannel, DeliversInOrderFromManyProducersThenClosesWhenAllSendersAreGone) {
  auto [tx, rx] = unbounded<int>();
  constexpr int kPerProducer = 1000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread's copy of tx adds a sender, so the channel closes only after every producer's
    // lambda is destroyed.
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i));
    });
  }
  { auto dropped = std::move(tx); }
  std::vector<int> last(4, -1);
  int received = 0;
  // recv returns nullopt only after the last sender copy is gone and the queue is drained, which
  // ends the loop.
  while (auto item = rx.recv()) {
    const int p = *item / kPerProducer;
    EXPECT_GT(*item, last[p]) << "items of one producer arrive in order";
    last[p] = *item;
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, 4 * kPerProducer);
  // Once closed and empty, try_recv reports Closed, not Empty.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(UnboundedChannel, SendToDroppedReceiverFailsAndHandsTheValueBack) {
  auto [tx, rx] = unbounded<std::string>();
  { auto gone = std::move(rx); }
  // The receiver's release cleared receiver_alive, so push_locked hands the string back.
  auto sent = tx.send("command");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value, "command");
  EXPECT_FALSE(tx.is_open());
}

TEST(UnboundedChannel, DroppingTheReceiverReleasesQueuedReplySlots) {
  // A queued request owns the sender of its reply; when the consumer goes away the
  // waiting caller must see the reply slot close instead of waiting for ever.
  auto [tx, rx] = unbounded<OneshotSender<int>>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  ASSERT_TRUE(tx.send(std::move(reply_tx)));
  { auto gone = std::move(rx); }
  // The receiver's release swaps the queue out and destroys the queued OneshotSender after
  // unlocking, which marks that sender gone and ends this recv with nullopt.
  EXPECT_EQ(reply_rx.recv(), std::nullopt);
}

TEST(UnboundedChannel, TryRecvAndRecvForTellEmptyAndTimeoutApartFromClosed) {
  auto [tx, rx] = unbounded<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  // One sender is still alive, so an empty wait ends as Timeout rather than Closed.
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.recv_for(1ms).value(), 7);
  { auto gone = std::move(tx); }
  // Returns at once despite the 10s limit, because no senders left makes the channel ready.
  EXPECT_EQ(rx.recv_for(10s).error(), RecvError::Closed);
}

TEST(BoundedChannel, OneSlotRefusesASecondNoticeUntilTheFirstIsTaken) {
  auto [tx, rx] = bounded<int>(1);
  // Capacity 1: the first try_send fills the only slot.
  ASSERT_TRUE(tx.try_send(1));
  auto refused = tx.try_send(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, TrySendStatus::Full);
  EXPECT_EQ(refused.error().value, 2);
  EXPECT_EQ(rx.recv(), 1);
  // take_or popped the item, so there is room again.
  EXPECT_TRUE(tx.try_send(3));
}

TEST(BoundedChannel, BlockedSendResumesWhenSpaceFreesAndFailsWhenTheReceiverGoes) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  // The copied sender blocks on not_full because the queue already holds capacity 1 items.
  auto second = std::async(std::launch::async, [tx = tx]() mutable { return tx.send(2); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv(), 1);
  // recv's pop notifies not_full, which lets the blocked send complete.
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rx.recv(), 2);

  ASSERT_TRUE(tx.send(3));
  auto blocked = std::async(std::launch::async, [tx = tx]() mutable { return tx.send(4); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  // Dropping the receiver notifies not_full, and the wait's predicate then sees no receiver, so
  // the send fails with 4 handed back.
  auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().value, 4);
}

TEST(OneshotChannel, DeliversTheValueAcrossThreads) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("done")); });
  EXPECT_EQ(rx.recv(), "done");
  sender.join();
  // take_locked swapped the value out and the sender is spent, so the channel is ready but holds
  // nothing: Closed.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed) << "a taken value is not seen twice";
}

TEST(OneshotChannel, DroppedSenderReleasesAWaitingReceiverWithoutAValue) {
  auto [tx, rx] = oneshot<int>();
  auto waiting =
      std::async(std::launch::async, [rx = std::move(rx)]() mutable { return rx.recv(); });
  // The receiver is still blocked because the sender is alive and has sent nothing.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  { auto dropped = std::move(tx); }
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(OneshotChannel, SendAfterReceiverIsGoneFailsWithoutBlocking) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.is_open());
  { auto gone = std::move(rx); }
  auto sent = tx.send(5);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value, 5);
  // The first send moved the state out even though it failed, so the second finds no state and
  // throws.
  EXPECT_THROW((void)tx.send(6), std::logic_error);
}

TEST(BroadcastChannel, EveryReceiverSeesItemsSentAfterItSubscribed) {
  auto tx = broadcast<int>(8);
  // With no receivers the item is dropped. early subscribes at tail 1, so it never sees 0.
  EXPECT_EQ(tx.send(0), 0u) << "nobody listens yet";
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(early.recv().value(), 1);
  EXPECT_EQ(early.recv().value(), 2);
  EXPECT_EQ(late.recv().value(), 2);
  // late started at the tail after item 1, so item 2 was its only one.
  EXPECT_EQ(late.try_recv().error().status, BroadcastStatus::Empty);
}

TEST(BroadcastChannel, LaggingReceiverLearnsHowManyItMissedThenGetsTheOldestHeld) {
  auto tx = broadcast<int>(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.recv().value(), i);
  }
  auto lag = slow.recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().status, BroadcastStatus::Lagged);
  // Capacity 4, tail 10: oldest held is 10 - 4 = 6 and slow's next_ is 0, so it missed 6 and
  // resumes at 6.
  EXPECT_EQ(lag.error().missed, 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.recv().value(), i);
  EXPECT_EQ(slow.try_recv().error().status, BroadcastStatus::Empty);
}

TEST(BroadcastChannel, ClosedOnlyAfterTheLastSenderIsGoneAndEverythingWasRead) {
  auto tx = broadcast<int>(4);
  auto rx = tx.subscribe();
  auto copy = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  // The copy keeps the sender count at 1, so the channel is Empty, not Closed.
  EXPECT_EQ(rx.try_recv().error().status, BroadcastStatus::Empty) << "a sender copy is left";
  copy.send(2);
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().error().status, BroadcastStatus::Closed);
}

TEST(BroadcastChannel, ItemsAreReleasedOnceEveryReceiverReadThemOrLeft) {
  auto tx = broadcast<std::shared_ptr<int>>(4);
  auto a = tx.subscribe();
  // Held in an optional so b can be destroyed partway through the test.
  auto b = std::make_optional(tx.subscribe());
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  tx.send(std::move(item));
  EXPECT_TRUE(a.recv().has_value());
  // The slot's unread count was 2; a's read dropped it to 1 and returned a copy.
  EXPECT_FALSE(watch.expired()) << "b has not read it yet";
  b.reset();
  // b's release brings unread to 0 and destroys the last reference after unlocking.
  EXPECT_TRUE(watch.expired());
}

TEST(BroadcastChannel, ReceiverBlockedInRecvWakesForASendFromAnotherThread) {
  auto tx = broadcast<int>(2);
  auto rx = tx.subscribe();
  // rx is captured by reference; get() below runs before rx goes out of scope.
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  tx.send(42);
  EXPECT_EQ(waiting.get().value(), 42);
}

// One row per receiver kind: the waker must fire on send, on close, and at once when
// set on a receiver that is already ready.
TEST(Wakers, CalledOnSendOnCloseAndAtOnceWhenAlreadyReady) {
  {
    auto [tx, rx] = unbounded<int>();
    WakeCounter wakes;
    rx.set_waker(wakes.waker());
    EXPECT_EQ(wakes.count(), 0);
    ASSERT_TRUE(tx.send(1));
    // A send calls the waker once.
    EXPECT_EQ(wakes.count(), 1);
    { auto gone = std::move(tx); }
    // Dropping the last sender calls it once more.
    EXPECT_EQ(wakes.count(), 2);
    WakeCounter late;
    rx.set_waker(late.waker());
    // The channel is already closed, so setting a waker calls it at once on this thread.
    EXPECT_EQ(late.count(), 1);
  }
  {
    auto [tx, rx] = oneshot<int>();
    WakeCounter wakes;
    rx.set_waker(wakes.waker());
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(wakes.count(), 1);
    auto [tx2, rx2] = oneshot<int>();
    rx2.set_waker(wakes.waker());
    { auto dropped = std::move(tx2); }
    // Dropping a oneshot sender unsent also calls the waker; the counter is shared by both
    // receivers.
    EXPECT_EQ(wakes.count(), 2);
  }
  {
    auto tx = broadcast<int>(4);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    WakeCounter wa, wb;
    a.set_waker(wa.waker());
    b.set_waker(wb.waker());
    tx.send(1);
    // Every subscribed receiver's waker is called for one send.
    EXPECT_EQ(wa.count(), 1);
    EXPECT_EQ(wb.count(), 1);
    { auto gone = std::move(tx); }
    // Closing calls each receiver's waker once more.
    EXPECT_EQ(wa.count(), 2);
    EXPECT_EQ(wb.count(), 2);
  }
}

TEST(Wakers, WakerMayReceiveFromTheChannelItWasCalledFor) {
  // The IPC server's waker drains the channel; that must not deadlock on a channel lock.
  auto [tx, rx] = unbounded<int>();
  std::vector<int> drained;
  // The waker runs after the send has unlocked, so try_recv inside it can take the mutex.
  rx.set_waker([&rx = rx, &drained] {
    while (auto item = rx.try_recv()) drained.push_back(*item);
  });
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(drained, (std::vector<int>{1, 2}));
}

TEST(Select, ServesWhicheverInputIsReadyAcrossThreads) {
  auto [cmd_tx, cmd_rx] = unbounded<int>();
  auto [notice_tx, notice_rx] = bounded<std::string>(1);
  std::vector<std::string> seen;
  Select select;
  select.add(cmd_rx, [&](std::optional<int> c) { seen.push_back("cmd " + std::to_string(*c)); });
  select.add(notice_rx, [&](std::optional<std::string> n) { seen.push_back(*n); });
  auto [go_tx, go_rx] = oneshot<bool>();
  std::thread sender([notice_tx = notice_tx, cmd_tx = cmd_tx, go_rx = std::move(go_rx)]() mutable {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(notice_tx.send("first packet"));
    // The cmd is sent only after the first wait returned, which makes the order of the two serves
    // fixed.
    ASSERT_TRUE(go_rx.recv());
    ASSERT_TRUE(cmd_tx.send(5));
  });
  // notice_rx was added second, so its index is 1.
  EXPECT_EQ(select.wait(), 1u);
  ASSERT_TRUE(go_tx.send(true));
  EXPECT_EQ(select.wait(), 0u);
  sender.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"first packet", "cmd 5"}));
}

TEST(Select, AlwaysReadyInputDoesNotStarveTheOthers) {
  auto [busy_tx, busy_rx] = unbounded<int>();
  auto [quiet_tx, quiet_rx] = bounded<int>(1);
  auto events = broadcast<int>(4);
  auto events_rx = events.subscribe();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(busy_tx.send(i));
  ASSERT_TRUE(quiet_tx.send(1));
  events.send(2);
  Select select;
  select.add(busy_rx, [](std::optional<int>) {});
  select.add(quiet_rx, [](std::optional<int>) {});
  select.add(events_rx, [](std::expected<int, BroadcastError>) {});
  std::set<std::size_t> served;
  // busy is always ready, yet round-robin serves 0, then 1 from start_ 1, then 2 from start_ 2.
  for (int i = 0; i < 3; ++i) served.insert(select.wait());
  EXPECT_EQ(served, (std::set<std::size_t>{0, 1, 2}));
}

TEST(Select, TickerWakesAWaitWithNothingElseReadyAndClosedInputsCanBeRemoved) {
  auto [tx, rx] = unbounded<int>();
  // The ticker is the only input that can become ready without a send.
  Ticker ticker(5ms);
  int ticks = 0;
  bool closed = false;
  Select select;
  const auto rx_index = select.add(rx, [&](std::optional<int> item) { closed = !item; });
  const auto tick_index = select.add(ticker, [&](Ticker::Clock::time_point) { ++ticks; });
  // rx is empty and open, so the wait sleeps until the ticker's 5ms deadline.
  EXPECT_EQ(select.wait(), tick_index);
  EXPECT_EQ(ticks, 1);
  { auto gone = std::move(tx); }
  // The sender drop calls the waker. start_ is 0 after serving the ticker at 1, so rx is checked
  // first.
  EXPECT_EQ(select.wait(), rx_index);
  EXPECT_TRUE(closed);
  select.remove(rx_index);
  // With rx removed, the wait sleeps until the next tick.
  EXPECT_EQ(select.wait(), tick_index);
  select.remove(tick_index);
  // No active input remains, so wait throws.
  EXPECT_THROW(select.wait(), std::logic_error);
}

TEST(Ticker, FirstTickIsDueOnePeriodAfterCreationAndALateReaderGetsNoBurst) {
  const auto created = Ticker::Clock::now();
  Ticker ticker(100ms);
  // Read from the due times, not from how long this thread happened to run: a loaded machine
  // may stall it past a period at any point.
  EXPECT_GE(ticker.deadline(), created + 100ms);
  // The first tick may already be due if this thread stalled; its due time still counts from
  // creation.
  if (auto early = ticker.try_recv()) {
    EXPECT_GE(*early, created + 100ms);
  }
  EXPECT_GE(ticker.recv(), created + 100ms);
  // recv returned at or after 100ms, so about 450ms into the test next_ is near 200 and far behind
  // the clock.
  std::this_thread::sleep_for(350ms);  // three ticks missed
  const auto late = Ticker::Clock::now();
  auto taken = ticker.try_recv();
  ASSERT_TRUE(taken);
  EXPECT_LE(*taken, late);
  // try_recv took the overdue tick, and because next_ + period was still in the past, next_ was
  // set to read time + period.
  EXPECT_GE(ticker.deadline(), late + 100ms)
      << "missed ticks are not delivered in a burst: the next is a period after the late read";
}

}  // namespace
}  // namespace support
