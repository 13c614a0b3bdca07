// The OBS thread "lumbra-obs-runtime" and the handle through which every other thread
// hands it libobs work.
//
// libobs is driven from this one thread: it starts libobs, runs the closures other threads
// queue for it one at a time in arrival order, and shuts libobs down when the last
// `ObsRuntime` copy is released. `run_on_obs_thread` blocks its caller until the closure has
// run there, within the runtime's call bound; called on the OBS thread itself (from inside a
// closure) it runs the closure in place, so layered operations never wait on themselves.
//
// A libobs call can wedge the OBS thread for good (seen under heavy load). A wait that
// passes the bound counts the thread as no longer answering: from then on the runtime says
// so (`unresponsive`), every later wait fails at once instead of waiting the bound again,
// and the notice given at start-up is called once, so the program can end.
//
// Start-up lives in lumbra/startup.h (ObsRuntime::start returns an ObsRuntimeStart).
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "lumbra/error.h"
#include "support/channel.h"

namespace lumbra {

class ObsStartupConfig;
struct ObsRuntimeStart;

// "60 s", or "1500 ms" for a bound that is not whole seconds.
std::string describe_bound(std::chrono::milliseconds bound);

// Whether the OBS thread still answers; shared by every copy of one runtime and its guard.
// Any thread.
class ObsThreadHealth {
 public:
  ObsThreadHealth(std::chrono::milliseconds bound, std::function<void()> notice)
      : bound_(bound), notice_(std::move(notice)) {}

  std::chrono::milliseconds bound() const { return bound_; }
  bool unresponsive() const { return unresponsive_.load(); }
  // Counts the thread as no longer answering, for good. The first call logs an ERROR and
  // calls the notice on the calling thread.
  void mark_unresponsive();

 private:
  const std::chrono::milliseconds bound_;
  std::function<void()> notice_;  // called once, by the first mark_unresponsive
  std::atomic<bool> unresponsive_{false};
};

namespace detail {

// A closure's result with its type identity, so the caller can check what came back.
class ErasedResult {
 public:
  virtual ~ErasedResult() = default;
  virtual const std::type_info& type() const noexcept = 0;
};

template <class T>
class TypedResult final : public ErasedResult {
 public:
  explicit TypedResult(T v) : value(std::move(v)) {}
  const std::type_info& type() const noexcept override { return typeid(T); }
  T value;
};

using BoxedResult = std::unique_ptr<ErasedResult>;
// Invoked once, on the OBS thread; its captures are destroyed there right after the call.
using BoxedClosure = std::move_only_function<BoxedResult()>;

// What a closure returning R stores: void results travel as std::monostate.
template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// GCC 12 warns "may be used uninitialized" when it inlines the move of a std::expected
// that always holds its error (its value member is then never set): a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class F>
BoxedClosure box_closure(F&& closure) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return [f = std::forward<F>(closure)]() mutable -> BoxedResult {
    if constexpr (std::is_void_v<R>) {
      f();
      return std::make_unique<TypedResult<std::monostate>>(std::monostate{});
    } else {
      return std::make_unique<TypedResult<R>>(f());
    }
  };
}
#pragma GCC diagnostic pop

}  // namespace detail

// The item of the OBS thread's command queue.
struct RuntimeCommand {
  struct Execute {
    detail::BoxedClosure closure;
    // Present for run_on_obs_thread, absent for run_on_obs_thread_detached.
    std::optional<support::OneshotSender<detail::BoxedResult>> reply;
  };
  struct Terminate {};

  std::variant<Execute, Terminate> command;
};

using CommandSender = support::Sender<RuntimeCommand>;
using CommandReceiver = support::Receiver<RuntimeCommand>;

// `_ObsRuntimeGuard`: one per runtime, shared by all its copies. Its destructor (the last
// copy going) sends Terminate and joins the OBS thread, which first runs every command
// queued before it and then shuts libobs down. It waits for the thread's end within the
// call bound (60 s at least); a thread that has not ended by then is left running (ERROR),
// not joined.
class ObsRuntimeGuard {
 public:
  // `ended` closes when the OBS thread's body has returned.
  ObsRuntimeGuard(std::thread handle, std::shared_ptr<CommandSender> command_sender,
                  support::OneshotReceiver<std::monostate> ended,
                  std::shared_ptr<ObsThreadHealth> health);
  ObsRuntimeGuard(const ObsRuntimeGuard&) = delete;
  ObsRuntimeGuard& operator=(const ObsRuntimeGuard&) = delete;
  ~ObsRuntimeGuard();

  std::string debug() const;

 private:
  mutable std::mutex handle_mutex_;
  std::optional<std::thread> handle_;  // guarded by handle_mutex_; taken when joined
  std::thread::id thread_id_;
  std::shared_ptr<CommandSender> command_sender_;
  support::OneshotReceiver<std::monostate> ended_;
  std::shared_ptr<ObsThreadHealth> health_;
};

// Handle to the OBS thread; cheap to copy, any thread. All copies share the queue, the
// queued-command counter and the guard; libobs stays started until the last copy goes.
// The last copy must not be released on the OBS thread itself (it would wait for itself);
// if it is, the thread is left to end on its own and an error is logged.
class ObsRuntime {
 public:
  // Starts the OBS thread and libobs on it; blocks until libobs has started or failed.
  // Defined in startup.cpp; include lumbra/startup.h to call it.
  static std::expected<ObsRuntimeStart, ObsWrapperError> start(ObsStartupConfig config);

  std::thread::id thread_id() const { return thread_id_; }
  bool is_obs_thread() const { return std::this_thread::get_id() == thread_id_; }
  // Commands handed to the OBS thread and not yet finished (advisory, for the warning).
  std::size_t queued_commands() const { return queued_commands_->load(); }

  // How long run_on_obs_thread waits for an answer.
  std::chrono::milliseconds call_bound() const { return health_->bound(); }
  // True once a wait for the OBS thread has passed the bound; it stays true.
  bool unresponsive() const { return health_->unresponsive(); }
  // RuntimeChannelError "OBS thread did not answer within 60 s" (with this runtime's bound).
  ObsWrapperError no_answer_error() const;
  // See ObsThreadHealth::mark_unresponsive.
  void mark_unresponsive() const { health_->mark_unresponsive(); }

  // ObsRuntime { command_sender: .., queued_commands: N, thread_id: ThreadId(N), _guard: .. }
  std::string debug() const;

  // The steps run_on_obs_thread is built from; callers use the two functions below.
  // Raises the counter and warns when more than 50 commands were already outstanding.
  void count_queued_command() const;
  // False when the OBS thread has ended (the command is dropped here).
  bool push(RuntimeCommand command) const;

 private:
  ObsRuntime(std::shared_ptr<CommandSender> command_sender,
             std::shared_ptr<std::atomic<std::size_t>> queued_commands, std::thread::id thread_id,
             std::shared_ptr<ObsRuntimeGuard> guard, std::shared_ptr<ObsThreadHealth> health)
      : command_sender_(std::move(command_sender)),
        queued_commands_(std::move(queued_commands)),
        thread_id_(thread_id),
        guard_(std::move(guard)),
        health_(std::move(health)) {}

  std::shared_ptr<CommandSender> command_sender_;
  std::shared_ptr<std::atomic<std::size_t>> queued_commands_;
  std::thread::id thread_id_;
  std::shared_ptr<ObsRuntimeGuard> guard_;
  std::shared_ptr<ObsThreadHealth> health_;
};

// The texts of the RuntimeChannelError cases; the fourth, "OBS thread did not answer within
// 60 s", names the runtime's bound (ObsRuntime::no_answer_error).
inline constexpr std::string_view kSendFailedText = "Failed to send command to OBS thread";
inline constexpr std::string_view kResponseDroppedText = "OBS thread dropped the response channel";
inline constexpr std::string_view kDowncastFailedText =
    "Failed to downcast result to the expected type";
inline constexpr std::string_view kNoAnswerText = "OBS thread did not answer within ";

// Runs `closure` on the OBS thread and returns its value; blocks until it has run, at most
// the runtime's call bound. On the OBS thread itself it runs at once, uncounted. The only
// error is RuntimeChannelError (the OBS thread ended, or dropped the command, or — a defect
// — returned another type, or did not answer within the bound); an error the closure itself
// returns is part of its value. A closure that throws ends only its own call: the caller
// gets "OBS thread dropped the response channel" and the OBS thread logs the panic and
// serves on. Past the bound the runtime counts as unresponsive (see the top of this file)
// and later calls fail at once, unqueued. A closure whose caller gave up may still run
// later: it must own what it uses (capture by value), never borrow from its caller.
template <class F>
requires std::invocable < std::decay_t<F>
& > auto run_on_obs_thread(const ObsRuntime& runtime, F&& closure)
        -> std::expected<std::invoke_result_t<std::decay_t<F>&>, ObsWrapperError> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Stored = detail::Stored<R>;
  if (runtime.is_obs_thread()) {
    if constexpr (std::is_void_v<R>) {
      closure();
      return {};
    } else {
      return closure();
    }
  }
  if (runtime.unresponsive()) return std::unexpected(runtime.no_answer_error());
  auto [reply_sender, reply_receiver] = support::oneshot<detail::BoxedResult>();
  runtime.count_queued_command();
  RuntimeCommand command{RuntimeCommand::Execute{detail::box_closure(std::forward<F>(closure)),
                                                 std::move(reply_sender)}};
  if (!runtime.push(std::move(command))) {
    return std::unexpected(ObsWrapperError::RuntimeChannelError(std::string(kSendFailedText)));
  }
  auto reply = reply_receiver.recv_for(runtime.call_bound());
  if (!reply && reply.error() == support::RecvError::Timeout) {
    // The reply slot goes with the receiver: a result the thread still delivers is dropped
    // there.
    runtime.mark_unresponsive();
    return std::unexpected(runtime.no_answer_error());
  }
  if (!reply || !*reply) {
    return std::unexpected(ObsWrapperError::RuntimeChannelError(std::string(kResponseDroppedText)));
  }
  if ((*reply)->type() != typeid(Stored)) {
    return std::unexpected(ObsWrapperError::RuntimeChannelError(std::string(kDowncastFailedText)));
  }
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(static_cast<detail::TypedResult<Stored>&>(**reply).value);
  }
}

// Queues `closure` on the OBS thread and returns at once, before it has run (on the OBS
// thread itself it runs at once). Commands of one thread still run in the order sent.
// The only error is RuntimeChannelError "Failed to send command to OBS thread".
template <class F>
requires std::invocable < std::decay_t<F>
& > std::expected<void, ObsWrapperError> run_on_obs_thread_detached(const ObsRuntime& runtime,
                                                                    F&& closure) {
  if (runtime.is_obs_thread()) {
    closure();
    return {};
  }
  runtime.count_queued_command();
  RuntimeCommand command{
      RuntimeCommand::Execute{detail::box_closure(std::forward<F>(closure)), std::nullopt}};
  if (!runtime.push(std::move(command))) {
    return std::unexpected(ObsWrapperError::RuntimeChannelError(std::string(kSendFailedText)));
  }
  return {};
}

}  // namespace lumbra
