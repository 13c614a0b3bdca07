// The `serve` subcommand: reads the session token, starts the recorder, listens on the
// endpoint and runs the serve loop on the main thread until a `shutdown` request has been
// answered, the idle timeout passed, or the supervising (parent) process exited.
#pragma once

#include <expected>

#include "recorder/cli.h"
#include "recorder/interruptions.h"
#include "support/error_chain.h"

namespace recorder {

// The whole subcommand; runs after the common start-up, on the main thread. A stop signal
// ends it in order with success, a lost X display in order with an error.
std::expected<void, support::Error> run_serve(const ServeArgs& args, Interruptions& interruptions);

}  // namespace recorder
