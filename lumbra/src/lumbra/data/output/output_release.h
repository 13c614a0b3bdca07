// The release of an output reference: never while libobs counts the output active.
//
// libobs 29's output destroy force-stops an output it finds active and then waits, without
// a bound, for the output's stop event. A stop resets that event and libobs's end-of-capture
// thread sets it after clearing `active`; when that thread finishes between the destroy's
// check and the forced stop's reset, the event is never set again and the destroy waits for
// good (measured: 1 in 750 stop-then-force-stop sequences at load ~40 on 8
// CPUs). Waiting for `active` to clear first leaves the destroy nothing to force.
#pragma once

#include <obs/obs.h>

#include <chrono>

namespace lumbra {

// How long a release waits for libobs to stop counting an output active. An output whose
// stop was asked for clears it within milliseconds here.
inline constexpr std::chrono::milliseconds kOutputReleaseBound{10'000};

// On the OBS thread: polls obs_output_active in short steps until it reads false, then
// calls obs_output_release and returns true. An output still active at `bound` is never
// handed to libobs's unbounded wait: its reference is kept to the end of the process, a WARN
// names it, and the result is false. A null output is released at once (libobs ignores it).
bool release_output_when_inactive(obs_output_t* output, std::chrono::milliseconds bound);

}  // namespace lumbra
