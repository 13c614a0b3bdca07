// The signal callbacks and sender maps, driven with hand-made call data (no libobs start-up
// needed: call data and its accessors work without it).
#include "lumbra/signals/signal_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "lumbra/obs_test_support.h"
#include "lumbra/scenes/scene_signals.h"
#include "lumbra/sources/source_signals.h"

namespace lumbra {
namespace {

using testing::ScopedSubscriber;

// Call data filled by the test and freed with it.
class CallData {
 public:
  // calldata_init before any setter and calldata_free in the destructor tie the call data's
  // storage to this object's lifetime, so each test's data is freed even when an assertion leaves
  // the test early.
  CallData() { calldata_init(&data_); }
  ~CallData() { calldata_free(&data_); }
  // Each setter returns *this so that a test can chain several fields in one expression.
  CallData& text(const char* name, const char* value) {
    calldata_set_string(&data_, name, value);
    return *this;
  }
  CallData& boolean(const char* name, bool value) {
    calldata_set_bool(&data_, name, value);
    return *this;
  }
  CallData& integer(const char* name, long long value) {
    calldata_set_int(&data_, name, value);
    return *this;
  }
  CallData& real(const char* name, double value) {
    calldata_set_float(&data_, name, value);
    return *this;
  }
  CallData& pointer(const char* name, void* value) {
    calldata_set_ptr(&data_, name, value);
    return *this;
  }
  // Hands out the address of the member, valid only while this object lives, so every callback
  // fired with it must run before the CallData goes out of scope.
  calldata_t* get() { return &data_; }

 private:
  calldata_t data_;
};

// A distinct address per test, so that tests sharing the process-wide maps never meet.
template <typename Kind, typename Row>
class Registered {
 public:
  // Inserts a sender under this object's own address on construction and removes it on
  // destruction, so each test gets a key no other test shares and leaves the process-wide map
  // without its entry.
  Registered() { signal_sender_map<Kind, Row>().insert(key()); }
  ~Registered() { signal_sender_map<Kind, Row>().remove(key()); }
  void* key() { return &anchor_; }
  // Dereferences the subscribe result without checking it, which holds here because the
  // constructor has already inserted the key.
  support::BroadcastReceiver<typename Row::Item> receiver() {
    return *signal_sender_map<Kind, Row>().subscribe(key());
  }
  // Calls the same callback libobs would, with this object's key as the private data, so the map
  // lookup finds the sender inserted above.
  void fire(CallData& data) { signal_callback<Kind, Row>(key(), data.get()); }

 private:
  // Only its address matters; the value is never read.
  int anchor_ = 0;
};

// Keeps only Warn events for the given target, in arrival order, so log lines of other levels or
// targets never change a comparison.
std::vector<std::string> warnings(testing::CapturingSubscriber& subscriber,
                                  std::string_view target) {
  std::vector<std::string> texts;
  for (const auto& e : subscriber.events()) {
    if (e.level == support::Level::Warn && e.target == target) texts.push_back(e.message);
  }
  return texts;
}

// Both names travel as one pair, new name first; the second try_recv shows that a single fire
// yields exactly one item.
TEST(SourceSignalTest, RenameSendsTheNewAndPreviousNamesAsOneItem) {
  Registered<ObsSourceSignalKind, SourceRenameSignal> rename;
  auto receiver = rename.receiver();
  CallData data;
  data.text("new_name", "after").text("prev_name", "before");
  rename.fire(data);
  auto item = receiver.try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, std::make_pair(std::string("after"), std::string("before")));
  EXPECT_FALSE(receiver.try_recv().has_value());
}

// name serves only as the test case's suffix; a null new_name or prev_name means that field is
// left out of the call data.
struct MalformedRename {
  const char* name;
  const char* new_name;
  const char* prev_name;
  const char* warning;
};

class MalformedRenameTest : public ::testing::TestWithParam<MalformedRename> {};

// Each case expects exactly one warning, so a malformed rename logs once and sends nothing.
TEST_P(MalformedRenameTest, WarnsWithTheErrorAndSendsNothing) {
  ScopedSubscriber subscriber;
  Registered<ObsSourceSignalKind, SourceRenameSignal> rename;
  auto receiver = rename.receiver();
  CallData data;
  if (GetParam().new_name) data.text("new_name", GetParam().new_name);
  if (GetParam().prev_name) data.text("prev_name", GetParam().prev_name);
  rename.fire(data);
  EXPECT_FALSE(receiver.try_recv().has_value());
  EXPECT_EQ(warnings(*subscriber, "lumbra::sources"), std::vector<std::string>{GetParam().warning});
}

// The NeitherName case expects only the new_name error: the callback reports the first field it
// fails to read and stops there.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRenameTest,
    ::testing::Values(
        MalformedRename{"NoNewName", nullptr, "before",
                        "Error processing signal \"rename\": "
                        "Some(SignalDataError(\"Failed to get new_name from calldata\"))"},
        MalformedRename{"NoPrevName", "after", nullptr,
                        "Error processing signal \"rename\": "
                        "Some(SignalDataError(\"Failed to get prev_name from calldata\"))"},
        MalformedRename{"NeitherName", nullptr, nullptr,
                        "Error processing signal \"rename\": "
                        "Some(SignalDataError(\"Failed to get new_name from calldata\"))"},
        MalformedRename{"NewNameNotUtf8", "bad\xff", "before",
                        "Error processing signal \"rename\": Some(StringConversionError)"}),
    [](const auto& info) { return std::string(info.param.name); });

using MuteSignal = BoolSignal<"mute", "muted">;
using MixersSignal = IntSignal<"audio_mixers", "mixers">;
using BalanceSignal = FloatSignal<"audio_balance", "balance">;
using FilterAddSignal = PointerSignal<"filter_add", "filter">;

// One call data carries all four fields and each signal reads only its own name, so firing all
// four from the same data also checks that extra fields are ignored; INT64_MIN checks that the
// integer arrives neither narrowed nor clamped.
TEST(SourceSignalTest, ValuesPassThroughUnchanged) {
  Registered<ObsSourceSignalKind, MuteSignal> mute;
  Registered<ObsSourceSignalKind, MixersSignal> mixers;
  Registered<ObsSourceSignalKind, BalanceSignal> balance;
  Registered<ObsSourceSignalKind, FilterAddSignal> filter_add;
  auto mute_rx = mute.receiver();
  auto mixers_rx = mixers.receiver();
  auto balance_rx = balance.receiver();
  auto filter_rx = filter_add.receiver();
  int filter_object = 0;
  CallData data;
  data.boolean("muted", true)
      .integer("mixers", INT64_MIN)
      .real("balance", 0.125)
      .pointer("filter", &filter_object);
  mute.fire(data);
  mixers.fire(data);
  balance.fire(data);
  filter_add.fire(data);
  EXPECT_EQ(mute_rx.try_recv(), true);
  EXPECT_EQ(mixers_rx.try_recv(), INT64_MIN);
  EXPECT_EQ(balance_rx.try_recv(), 0.125);
  EXPECT_EQ(filter_rx.try_recv(), static_cast<void*>(&filter_object));
}

// Nothing is sent, and the warning names the missing field, muted, rather than the signal.
TEST(SourceSignalTest, AMissingValueNamesItsField) {
  ScopedSubscriber subscriber;
  Registered<ObsSourceSignalKind, MuteSignal> mute;
  CallData empty;
  mute.fire(empty);
  EXPECT_EQ(
      warnings(*subscriber, "lumbra::sources"),
      std::vector<std::string>{"Error processing signal \"mute\": "
                               "Some(SignalDataError(\"Failed to get muted from calldata\"))"});
}

// Covers two failure paths: an address with no sender logs "No sender found", while a sender with
// no receiver drops the item without any warning.
TEST(SourceSignalTest, ASignalWithoutASenderWarnsAndAWithoutReceiverSignalIsLostSilently) {
  ScopedSubscriber subscriber;
  using Hide = EmptySignal<"hide">;
  int unknown = 0;
  CallData data;
  signal_callback<ObsSourceSignalKind, Hide>(&unknown, data.get());
  EXPECT_EQ(warnings(*subscriber, "lumbra::sources"),
            std::vector<std::string>{"No sender found for signal \"hide\""});

  Registered<ObsSourceSignalKind, Hide> hide;
  hide.fire(data);  // nobody listens: discarded, no warning
  auto later = hide.receiver();
  // A receiver subscribed after the fire sees Empty, so an item sent while nobody listened is not
  // kept for later subscribers.
  EXPECT_EQ(later.try_recv().error().status, support::BroadcastStatus::Empty);
  // Still one warning: the unheard fire added none.
  EXPECT_EQ(warnings(*subscriber, "lumbra::sources").size(), 1u);
}

// The pair is built only when both fields read; with the flag missing, the item pointer alone
// sends nothing and the warning names locked.
TEST(SceneSignalTest, ItemLockedReadsTheFlagFirstAndSendsItWithTheItem) {
  ScopedSubscriber subscriber;
  using Locked = SceneItemFlagSignal<"item_locked", "locked">;
  Registered<ObsSceneSignalKind, Locked> locked;
  auto receiver = locked.receiver();
  int item = 0;
  CallData full;
  full.boolean("locked", true).pointer("item", &item);
  locked.fire(full);
  EXPECT_EQ(receiver.try_recv(), std::make_pair(static_cast<void*>(&item), true));

  CallData item_only;
  item_only.pointer("item", &item);
  locked.fire(item_only);
  EXPECT_FALSE(receiver.try_recv().has_value());
  EXPECT_EQ(
      warnings(*subscriber, "lumbra::scenes"),
      std::vector<std::string>{"Error processing signal \"item_locked\": "
                               "Some(SignalDataError(\"Failed to get locked from calldata\"))"});
}

// Twenty sends reach a receiver that reads none; the test expects Lagged with missed = 20 - 16 =
// 4, then the values 4 through 19 in order, so the channel keeps the newest sixteen.
TEST(SignalChannelTest, AReceiverThatFallsBehindLearnsHowManyItMissedThenGetsTheLastSixteen) {
  using Flags = IntSignal<"update_flags", "flags">;
  Registered<ObsSourceSignalKind, Flags> flags;
  auto receiver = flags.receiver();
  for (long long i = 0; i < 20; ++i) {
    CallData data;
    data.integer("flags", i);
    flags.fire(data);
  }
  auto lag = receiver.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().status, support::BroadcastStatus::Lagged);
  EXPECT_EQ(lag.error().missed, 4u);
  for (std::int64_t expected = 4; expected < 20; ++expected)
    EXPECT_EQ(receiver.try_recv(), expected);
}

// The item sent before removal is still delivered; only once it is drained does recv report
// Closed, and a fresh subscribe then fails with NoSenderError.
TEST(SignalChannelTest, RemovingTheSenderLetsAWaitingReceiverDrainThenSeeTheEnd) {
  using Flags = IntSignal<"update_flags", "flags">;
  auto& map = signal_sender_map<ObsSourceSignalKind, Flags>();
  int anchor = 0;
  map.insert(&anchor);
  auto receiver = *map.subscribe(&anchor);
  CallData data;
  data.integer("flags", 7);
  signal_callback<ObsSourceSignalKind, Flags>(&anchor, data.get());
  // The removal runs on another thread and is joined before recv, so the channel is already closed
  // when the blocking recv runs and it cannot wait forever.
  std::thread remover([&] { map.remove(&anchor); });
  remover.join();
  EXPECT_EQ(receiver.recv(), 7);
  EXPECT_EQ(receiver.recv().error().status, support::BroadcastStatus::Closed);
  EXPECT_EQ(map.subscribe(&anchor).error(), ObsWrapperError::NoSenderError());
}

// A second insert under the same key replaces the sender, and the test expects receivers of the
// old sender to see Closed.
TEST(SignalChannelTest, RegisteringAnAddressAgainEndsTheChannelsLeftUnderIt) {
  using Flags = IntSignal<"update_flags", "flags">;
  auto& map = signal_sender_map<ObsSourceSignalKind, Flags>();
  int anchor = 0;
  map.insert(&anchor);
  auto old_receiver = *map.subscribe(&anchor);
  map.insert(&anchor);
  EXPECT_EQ(old_receiver.recv().error().status, support::BroadcastStatus::Closed);
  // Removes the entry so that the shared map for update_flags carries nothing into later tests.
  map.remove(&anchor);
}

}  // namespace
}  // namespace lumbra
