/*
 * Holds an output's last reference until libobs no longer counts the output active. It checks once
 * per millisecond until a deadline set from the caller's bound; after that it logs a warning and
 * returns without releasing.
 */
#include "lumbra/data/output/output_release.h"

#include <string>
#include <thread>

#include "log.h"
#include "lumbra/utils/obs_string.h"

namespace lumbra {

namespace {

constexpr std::string_view kTarget = "lumbra::data::output";
constexpr std::chrono::milliseconds kPoll{1};

std::string output_name(obs_output_t* output) {
  const char* name = obs_output_get_name(output);
  // A null name shows as "(unnamed)" in both the warning text and its "output" field.
  return name == nullptr ? std::string("(unnamed)") : lossy_utf8(name);
}

}  // namespace

bool release_output_when_inactive(obs_output_t* output, std::chrono::milliseconds bound) {
  // The deadline is fixed once, on the steady clock, so changes to the wall clock cannot move it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (obs_output_active(output)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      support::log_event(
          support::Level::Warn, kTarget,
          "output '" + output_name(output) +
              "' is still active; its reference is kept until the process ends, not released",
          {{"output", output_name(output)}, {"waited_ms", bound.count()}});
      return false;
    }
    // With 1 ms steps, the default 10'000 ms bound allows about ten thousand checks; the sleep may
    // overshoot, so there may be fewer.
    std::this_thread::sleep_for(kPoll);
  }
  obs_output_release(output);
  return true;
}

}  // namespace lumbra
