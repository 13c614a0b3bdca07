// Signal channels: every libobs signal of every object the OBS layer holds becomes a
// broadcast channel (capacity 16, a lagging receiver is told how many items it missed), so
// any thread can listen without running code inside libobs's callback.
//
// One mechanism serves every kind of object with signals (sources, scenes, outputs). A kind
// is a traits struct:
//
//   struct SourceSignalKind {
//     using Object = obs_source_t;                   // what the data pointer points at
//     using Holder = ObsPtr<SourceKind>;             // shared holder of that object
//     using Rows = std::tuple<EmptySignal<"destroy">, BoolSignal<"mute", "muted">, ...>;
//     static constexpr std::string_view kManagerName = "ObsSourceSignals";
//     static constexpr std::string_view kTarget = "lumbra::sources";
//     static signal_handler_t* signal_handler(Object* object);   // on the OBS thread
//   };
//
// and its manager is SignalManager<SourceSignalKind>. A row is a type with `kName` (the
// libobs signal name), `Item` (what its channel carries) and
// `static std::expected<Item, ObsWrapperError> read(const calldata_t*)`; EmptySignal,
// BoolSignal, IntSignal, FloatSignal and PointerSignal cover the usual shapes. Receivers are
// handed out per row: `manager.receiver<StopSignal>()`.
//
// Process-wide state: one sender map per (kind, row), from an object's libobs pointer to its
// channel's sender, created on first use and never destroyed. The callback reads its call
// data first, then holds that one map's read lock while it sends (a send never blocks).
#pragma once

#include <obs/callback/calldata.h>
#include <obs/callback/signal.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "log.h"
#include "lumbra/error.h"
#include "lumbra/runtime.h"
#include "support/channel.h"

namespace lumbra {

// Capacity of every signal channel.
inline constexpr std::size_t kSignalChannelCapacity = 16;

// The item of a signal that carries no value.
struct SignalEmpty {
  bool operator==(const SignalEmpty&) const = default;
};

// A string literal usable as a template argument (row names and call-data field names).
template <std::size_t N>
struct SignalName {
  constexpr SignalName(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT
  char chars[N];
};

// Call-data readers. A missing field is SignalDataError "Failed to get <field> from calldata";
// a text that is not valid UTF-8 is StringConversionError. A text field that is present but
// null counts as missing: there is nothing to copy.
std::expected<bool, ObsWrapperError> read_calldata_bool(const calldata_t* data, const char* field);
std::expected<std::int64_t, ObsWrapperError> read_calldata_int(const calldata_t* data,
                                                               const char* field);
std::expected<double, ObsWrapperError> read_calldata_float(const calldata_t* data,
                                                           const char* field);
std::expected<void*, ObsWrapperError> read_calldata_pointer(const calldata_t* data,
                                                            const char* field);
std::expected<std::string, ObsWrapperError> read_calldata_text(const calldata_t* data,
                                                               const char* field);

template <SignalName Name>
struct EmptySignal {
  static constexpr const char* kName = Name.chars;
  using Item = SignalEmpty;
  static std::expected<Item, ObsWrapperError> read(const calldata_t*) { return SignalEmpty{}; }
};

// A signal whose item is the one call-data field `Field`, read by `Read`.
template <SignalName Name, SignalName Field, typename T,
          std::expected<T, ObsWrapperError> (*Read)(const calldata_t*, const char*)>
struct FieldSignal {
  static constexpr const char* kName = Name.chars;
  using Item = T;
  static std::expected<Item, ObsWrapperError> read(const calldata_t* data) {
    return Read(data, Field.chars);
  }
};

template <SignalName Name, SignalName Field>
using BoolSignal = FieldSignal<Name, Field, bool, read_calldata_bool>;
template <SignalName Name, SignalName Field>
using IntSignal = FieldSignal<Name, Field, std::int64_t, read_calldata_int>;
template <SignalName Name, SignalName Field>
using FloatSignal = FieldSignal<Name, Field, double, read_calldata_float>;
// The pointer is passed on without taking a reference: a receiver must not assume the
// object it points at is still alive.
template <SignalName Name, SignalName Field>
using PointerSignal = FieldSignal<Name, Field, void*, read_calldata_pointer>;

// The senders of one signal for every live object of one kind, keyed by the object's
// address. Any thread.
template <typename Item>
class SignalSenderMap {
 public:
  // A new channel for `key`; a sender already there is dropped, which ends its channel.
  void insert(const void* key) {
    auto sender = support::broadcast<Item>(kSignalChannelCapacity);
    std::unique_lock lock(mutex_);
    auto [entry, inserted] = senders_.try_emplace(key, sender);
    // The replaced sender is dropped (waking its receivers) after the map is unlocked.
    if (!inserted) std::swap(entry->second, sender);
  }

  // Ends `key`'s channel: its receivers get what is still held for them, then the close.
  void remove(const void* key) {
    std::optional<support::BroadcastSender<Item>> removed;
    std::unique_lock lock(mutex_);
    if (auto found = senders_.find(key); found != senders_.end()) {
      removed.emplace(std::move(found->second));
      senders_.erase(found);
    }
  }

  // False when `key` has no sender. A send that finds no receiver discards the item.
  bool send(const void* key, Item item) const {
    std::shared_lock lock(mutex_);
    auto found = senders_.find(key);
    if (found == senders_.end()) return false;
    found->second.send(std::move(item));
    return true;
  }

  // A receiver of the items sent from now on; NoSenderError when `key` has no channel.
  std::expected<support::BroadcastReceiver<Item>, ObsWrapperError> subscribe(
      const void* key) const {
    std::shared_lock lock(mutex_);
    auto found = senders_.find(key);
    if (found == senders_.end()) return std::unexpected(ObsWrapperError::NoSenderError());
    return found->second.subscribe();
  }

  bool contains(const void* key) const {
    std::shared_lock lock(mutex_);
    return senders_.contains(key);
  }

 private:
  mutable std::shared_mutex mutex_;  // guards senders_
  std::unordered_map<const void*, support::BroadcastSender<Item>> senders_;
};

// The process-wide sender map of one row of one kind (created on first use).
template <typename Kind, typename Row>
SignalSenderMap<typename Row::Item>& signal_sender_map() {
  static SignalSenderMap<typename Row::Item> map;
  return map;
}

// The C callback of one row. Runs on whichever libobs thread emits the signal; every
// failure is a warning and the signal is dropped. Nothing may propagate into libobs.
template <typename Kind, typename Row>
void signal_callback(void* data, calldata_t* call_data) noexcept {
  try {
    auto item = Row::read(call_data);
    if (!item) {
      support::log_event(support::Level::Warn, Kind::kTarget,
                         std::string("Error processing signal \"") + Row::kName + "\": Some(" +
                             item.error().debug() + ")");
      return;
    }
    if (!signal_sender_map<Kind, Row>().send(data, std::move(*item))) {
      support::log_event(support::Level::Warn, Kind::kTarget,
                         std::string("No sender found for signal \"") + Row::kName + "\"");
    }
  } catch (...) {
    // An allocation failure while copying the call data; the signal is lost.
  }
}

// The owner of one object's signal channels: registers a sender per row and connects the
// callbacks when made, disconnects them and ends the channels when dropped. Held shared by
// the object's handle and its copies; its holder keeps the libobs object alive until the
// callbacks are disconnected. Made and dropped on the thread that drives the OBS layer,
// never from inside a signal callback.
template <typename Kind>
class SignalManager {
 public:
  using Holder = typename Kind::Holder;
  using Rows = typename Kind::Rows;

  // Registers the senders (each map locked only for its own insertion), then connects the
  // callbacks on the OBS thread with no map locked, so a signal emitted meanwhile is not
  // held up. A connection that cannot reach the OBS thread is InvocationError with the
  // runtime's display text; the senders are removed again.
  static std::expected<std::shared_ptr<SignalManager>, ObsWrapperError> create(Holder pointer,
                                                                               ObsRuntime runtime) {
    const void* key = pointer.get();
    for_each_row([&]<typename Row>() { signal_sender_map<Kind, Row>().insert(key); });
    auto connected = run_on_obs_thread(runtime, [pointer] { connect(pointer.get(), true); });
    if (!connected) {
      for_each_row([&]<typename Row>() { signal_sender_map<Kind, Row>().remove(key); });
      return std::unexpected(into_invocation_error(std::move(connected.error())));
    }
    return std::make_shared<SignalManager>(Made{}, std::move(runtime), std::move(pointer));
  }

  SignalManager(const SignalManager&) = delete;
  SignalManager& operator=(const SignalManager&) = delete;

  // Disconnects on the OBS thread, then removes the senders, which ends the channels. A
  // disconnection that cannot reach the OBS thread (it ended abnormally) is a broken
  // invariant; a destructor cannot end its thread, so it is logged at ERROR.
  ~SignalManager() {
    support::log_event(support::Level::Trace, Kind::kTarget,
                       "Dropping signal manager " + std::string(Kind::kManagerName) + "...");
    auto disconnected =
        run_on_obs_thread(runtime_, [pointer = pointer_] { connect(pointer.get(), false); });
    const void* key = pointer_.get();
    for_each_row([&]<typename Row>() { signal_sender_map<Kind, Row>().remove(key); });
    if (!disconnected && std::uncaught_exceptions() == 0) {
      support::log_event(support::Level::Error, Kind::kTarget,
                         std::string(Kind::kManagerName) + " could not disconnect its signals: " +
                             into_invocation_error(std::move(disconnected.error())).debug());
    }
  }

  // A new receiver of `Row`'s channel for this object; it sees what is sent from now on.
  template <typename Row>
  std::expected<support::BroadcastReceiver<typename Row::Item>, ObsWrapperError> receiver() const {
    return signal_sender_map<Kind, Row>().subscribe(pointer_.get());
  }

  const ObsRuntime& runtime() const { return runtime_; }
  const Holder& pointer() const { return pointer_; }

  // ObsSourceSignals { runtime: ..., pointer: ... }
  std::string debug() const {
    return std::string(Kind::kManagerName) + " { runtime: " + runtime_.debug() +
           ", pointer: " + pointer_.debug() + " }";
  }

 private:
  struct Made {};  // only create() makes managers

 public:
  SignalManager(Made, ObsRuntime runtime, Holder pointer)
      : runtime_(std::move(runtime)), pointer_(std::move(pointer)) {}

 private:
  template <typename F>
  static void for_each_row(F&& f) {
    [&]<typename... R>(std::tuple<R...>*) {
      (f.template operator()<R>(), ...);
    }(static_cast<Rows*>(nullptr));
  }

  // On the OBS thread: (dis)connects every row, in table order, with the object as data.
  static void connect(typename Kind::Object* object, bool connecting) {
    signal_handler_t* handler = Kind::signal_handler(object);
    for_each_row([&]<typename Row>() {
      if (connecting) {
        signal_handler_connect(handler, Row::kName, &signal_callback<Kind, Row>, object);
      } else {
        signal_handler_disconnect(handler, Row::kName, &signal_callback<Kind, Row>, object);
      }
    });
  }

  ObsRuntime runtime_;
  Holder pointer_;
};

}  // namespace lumbra
