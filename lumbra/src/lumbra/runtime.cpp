#include "lumbra/runtime.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include "log.h"
#include "lumbra/startup_config.h"

namespace lumbra {
namespace {

constexpr std::string_view kTarget = "lumbra::runtime";

// The threshold of the queue warning: more than this many outstanding commands.
constexpr std::size_t kQueuedCommandWarning = 50;

std::string thread_id_debug(std::thread::id id) {
  std::ostringstream out;
  out << "ThreadId(" << id << ")";
  return out.str();
}

}  // namespace

std::string describe_bound(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

void ObsThreadHealth::mark_unresponsive() {
  if (unresponsive_.exchange(true)) return;
  support::log_event(support::Level::Error, kTarget,
                     "The OBS thread did not answer within " + describe_bound(bound_) +
                         "; libobs has stopped answering");
  if (notice_) notice_();
}

ObsWrapperError ObsRuntime::no_answer_error() const {
  return ObsWrapperError::RuntimeChannelError(std::string(kNoAnswerText) +
                                              describe_bound(call_bound()));
}

ObsRuntimeGuard::ObsRuntimeGuard(std::thread handle, std::shared_ptr<CommandSender> command_sender,
                                 support::OneshotReceiver<std::monostate> ended,
                                 std::shared_ptr<ObsThreadHealth> health)
    : handle_(std::move(handle)),
      command_sender_(std::move(command_sender)),
      ended_(std::move(ended)),
      health_(std::move(health)) {
  thread_id_ = handle_->get_id();
}

ObsRuntimeGuard::~ObsRuntimeGuard() {
  support::log_event(support::Level::Trace, kTarget,
                     "Dropping ObsRuntime and shutting down OBS thread");
  bool sent = command_sender_->send(RuntimeCommand{RuntimeCommand::Terminate{}}).has_value();
  std::lock_guard lock(handle_mutex_);
  if (!handle_) {
    support::log_event(support::Level::Error, kTarget, "Handle can not be empty");
    return;
  }
  if (std::uncaught_exceptions() > 0) {
    // Unwinding already: do not wait; the OBS thread ends on its own after Terminate.
    handle_->detach();
    return;
  }
  if (!sent) {
    // Cannot happen while closures' failures stay inside their own calls; the thread has
    // ended, so joining below returns at once.
    support::log_event(support::Level::Error, kTarget,
                       "Failed to send termination command to OBS thread: SendError { .. }");
  }
  if (std::this_thread::get_id() == thread_id_) {
    // The last copy went inside a closure on the OBS thread: it cannot wait for itself.
    // Terminate is queued, so the thread shuts libobs down and ends after this command.
    support::log_event(support::Level::Error, kTarget,
                       "The last ObsRuntime was released on the OBS thread; it is not joined");
    handle_->detach();
    return;
  }
  // A thread wedged inside libobs would never end: the wait is bounded like every other,
  // though never shorter than the product's bound, since libobs's shut-down runs in it.
  const auto bound = std::max(health_->bound(), std::chrono::milliseconds(kObsCallBound));
  auto ended = ended_.recv_for(bound);
  if (!ended && ended.error() == support::RecvError::Timeout) {
    health_->mark_unresponsive();
    support::log_event(
        support::Level::Error, kTarget,
        "The OBS thread did not end within " + describe_bound(bound) + "; it is not joined");
    handle_->detach();
    return;
  }
  handle_->join();
}

std::string ObsRuntimeGuard::debug() const {
  std::lock_guard lock(handle_mutex_);
  return std::string("_ObsRuntimeGuard { handle: Mutex { data: ") +
         (handle_ ? "Some(JoinHandle { .. })" : "None") + " }, command_sender: Sender { .. } }";
}

std::string ObsRuntime::debug() const {
  return "ObsRuntime { command_sender: Sender { .. }, queued_commands: " +
         std::to_string(queued_commands()) + ", thread_id: " + thread_id_debug(thread_id_) +
         ", _guard: " + (guard_ ? guard_->debug() : "None") + " }";
}

void ObsRuntime::count_queued_command() const {
  std::size_t before = queued_commands_->fetch_add(1);
  if (before > kQueuedCommandWarning && support::log_enabled(support::Level::Warn, kTarget)) {
    support::log_event(support::Level::Warn, kTarget,
                       "More than 50 queued commands. Try to batch them together.");
  }
}

bool ObsRuntime::push(RuntimeCommand command) const {
  return command_sender_->send(std::move(command)).has_value();
}

}  // namespace lumbra
