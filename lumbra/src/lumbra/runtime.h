// The OBS thread "lumbra-obs-runtime" and the handle through which every other thread
// hands it libobs work.
//
// libobs is driven from this one thread: it starts libobs, runs the closures other threads
// queue for it one at a time in arrival order, and shuts libobs down when the last
// `ObsRuntime` copy is released. `run_on_obs_thread` blocks its caller until the closure has
// run there; called on the OBS thread itself (from inside a closure) it runs the closure in
// place, so layered operations never wait on themselves.
//
// Start-up lives in lumbra/startup.h (ObsRuntime::start returns an ObsRuntimeStart).
#pragma once

#include <atomic>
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
// queued before it and then shuts libobs down. The destructor blocks without time limit.
class ObsRuntimeGuard {
 public:
  ObsRuntimeGuard(std::thread handle, std::shared_ptr<CommandSender> command_sender);
  ObsRuntimeGuard(const ObsRuntimeGuard&) = delete;
  ObsRuntimeGuard& operator=(const ObsRuntimeGuard&) = delete;
  ~ObsRuntimeGuard();

  std::string debug() const;

 private:
  mutable std::mutex handle_mutex_;
  std::optional<std::thread> handle_;  // guarded by handle_mutex_; taken when joined
  std::thread::id thread_id_;
  std::shared_ptr<CommandSender> command_sender_;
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
             std::shared_ptr<ObsRuntimeGuard> guard)
      : command_sender_(std::move(command_sender)),
        queued_commands_(std::move(queued_commands)),
        thread_id_(thread_id),
        guard_(std::move(guard)) {}

  std::shared_ptr<CommandSender> command_sender_;
  std::shared_ptr<std::atomic<std::size_t>> queued_commands_;
  std::thread::id thread_id_;
  std::shared_ptr<ObsRuntimeGuard> guard_;
};

// The texts of the three RuntimeChannelError cases.
inline constexpr std::string_view kSendFailedText = "Failed to send command to OBS thread";
inline constexpr std::string_view kResponseDroppedText = "OBS thread dropped the response channel";
inline constexpr std::string_view kDowncastFailedText =
    "Failed to downcast result to the expected type";

// Runs `closure` on the OBS thread and returns its value; blocks without time limit.
// On the OBS thread itself it runs at once, uncounted. The only error is
// RuntimeChannelError (the OBS thread ended, or dropped the command, or — a defect —
// returned another type); an error the closure itself returns is part of its value.
// A closure that throws ends only its own call: the caller gets "OBS thread dropped the
// response channel" and the OBS thread logs the panic and serves on.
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
  auto [reply_sender, reply_receiver] = support::oneshot<detail::BoxedResult>();
  runtime.count_queued_command();
  RuntimeCommand command{RuntimeCommand::Execute{detail::box_closure(std::forward<F>(closure)),
                                                 std::move(reply_sender)}};
  if (!runtime.push(std::move(command))) {
    return std::unexpected(ObsWrapperError::RuntimeChannelError(std::string(kSendFailedText)));
  }
  std::optional<detail::BoxedResult> reply = reply_receiver.recv();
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
