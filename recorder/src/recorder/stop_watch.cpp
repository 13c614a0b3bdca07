#include "recorder/stop_watch.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "support/panic.h"

namespace recorder {

namespace {

// An output that failed still counts as active until libobs has ended its data capture,
// which it does on its own threads just after the "stop" signal (measured here: a file
// output whose muxer died stayed active for a moment after "stop", so a preparation right
// after the completion was refused its video reset). A failed output does not always
// deactivate, so the wait is short.
constexpr std::chrono::seconds kDeactivationGrace{3};

void wait_for_deactivation_after_failure(DeactivateSignalReceiver& deactivate) {
  const auto deadline = std::chrono::steady_clock::now() + kDeactivationGrace;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    auto signal = deactivate.recv_for(left);
    if (signal || signal.error().status != support::BroadcastStatus::Lagged) return;
  }
}

}  // namespace

std::string output_stop_failure(lumbra::ObsOutputStopCode code) {
  return std::string("output stopped with error: ") +
         std::string(lumbra::obs_output_stop_code_display(code));
}

StopOutcome wait_for_output_stop(StopSignalReceiver& stop, DeactivateSignalReceiver& deactivate) {
  for (;;) {
    auto code = stop.recv();
    if (!code) {
      if (code.error().status == support::BroadcastStatus::Lagged) continue;
      return std::unexpected(
          std::string("output stop signal channel closed before stop completed"));
    }
    if (*code != lumbra::ObsOutputStopCode::Success) {
      wait_for_deactivation_after_failure(deactivate);
      return std::unexpected(output_stop_failure(*code));
    }
    break;
  }
  for (;;) {
    auto signal = deactivate.recv();
    if (!signal && signal.error().status == support::BroadcastStatus::Lagged) continue;
    return {};
  }
}

std::expected<support::Receiver<StopOutcome>, support::Error> spawn_stop_watcher(
    StopSignalReceiver stop, DeactivateSignalReceiver deactivate) {
  auto [sender, receiver] = support::bounded<StopOutcome>(1);
  try {
    std::thread([stop = std::move(stop), deactivate = std::move(deactivate),
                 sender = std::move(sender)]() mutable {
      // Linux keeps 15 bytes of a thread name: this one shows as "tolvar-stop-wat".
      ::pthread_setname_np(::pthread_self(), "tolvar-stop-wat");
      try {
        auto outcome = wait_for_output_stop(stop, deactivate);
        (void)sender.try_send(std::move(outcome));
      } catch (...) {
        support::report_current_exception();
      }
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(support::Error::os(error.code().value()));
  }
  return std::move(receiver);
}

}  // namespace recorder
