#include "recorder/stop_watch.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "log.h"
#include "support/panic.h"

namespace recorder {

namespace {

constexpr std::string_view kLogTarget = "tolvar_recorder::stop_watch";

// An output that failed still counts as active until libobs has ended its data capture,
// which it does on its own threads just after the "stop" signal (measured here: a file
// output whose muxer died stayed active for a moment after "stop", so a preparation right
// after the completion was refused its video reset). A failed output does not always
// deactivate, so the wait is short.
constexpr std::chrono::seconds kDeactivationGrace{3};

// How often the release is asked for: libobs lets go within milliseconds of "deactivate".
constexpr std::chrono::milliseconds kReleasePoll{5};

using Clock = std::chrono::steady_clock;

void wait_for_deactivation_until(DeactivateSignalReceiver& deactivate, Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    auto signal = deactivate.recv_for(left);
    if (signal || signal.error().status != support::BroadcastStatus::Lagged) return;
  }
}

// libobs 29 raises "deactivate" before it has cleared the output's active flag and before
// the encoders it shared with the packet taps have left its video: a video reset asked in
// that moment is refused ("outputs were still active"; seen at cycle 27 of fifty
// stop-then-prepare cycles). So the outcome waits until libobs says it let go.
void wait_until_released(const OutputReleasedProbe& released, Clock::time_point deadline) {
  while (!released()) {
    if (Clock::now() >= deadline) {
      support::log_event(support::Level::Warn, kLogTarget,
                         "libobs still holds the stopped output; completing the recording anyway");
      return;
    }
    std::this_thread::sleep_for(kReleasePoll);
  }
}

}  // namespace

std::string output_stop_failure(lumbra::ObsOutputStopCode code) {
  return std::string("output stopped with error: ") +
         std::string(lumbra::obs_output_stop_code_display(code));
}

StopOutcome wait_for_output_stop(StopSignalReceiver& stop, DeactivateSignalReceiver& deactivate,
                                 const OutputReleasedProbe& released) {
  for (;;) {
    auto code = stop.recv();
    if (!code) {
      if (code.error().status == support::BroadcastStatus::Lagged) continue;
      return std::unexpected(
          std::string("output stop signal channel closed before stop completed"));
    }
    if (*code != lumbra::ObsOutputStopCode::Success) {
      const auto deadline = Clock::now() + kDeactivationGrace;
      wait_for_deactivation_until(deactivate, deadline);
      wait_until_released(released, deadline);
      return std::unexpected(output_stop_failure(*code));
    }
    break;
  }
  for (;;) {
    auto signal = deactivate.recv();
    if (!signal && signal.error().status == support::BroadcastStatus::Lagged) continue;
    break;
  }
  wait_until_released(released, Clock::now() + kReleaseLimit);
  return {};
}

std::expected<support::Receiver<StopOutcome>, support::Error> spawn_stop_watcher(
    StopSignalReceiver stop, DeactivateSignalReceiver deactivate, OutputReleasedProbe released) {
  auto [sender, receiver] = support::bounded<StopOutcome>(1);
  try {
    std::thread([stop = std::move(stop), deactivate = std::move(deactivate),
                 released = std::move(released), sender = std::move(sender)]() mutable {
      // Linux keeps 15 bytes of a thread name: this one shows as "tolvar-stop-wat".
      ::pthread_setname_np(::pthread_self(), "tolvar-stop-wat");
      try {
        auto outcome = wait_for_output_stop(stop, deactivate, released);
        // The probe may hold the last libobs handles of a pipeline the worker has moved on
        // from: they go before the worker can learn of the outcome and shut libobs down.
        released = nullptr;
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
