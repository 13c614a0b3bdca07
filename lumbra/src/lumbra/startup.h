// Starting and stopping libobs on the OBS thread.
//
// One libobs context per process: a process-wide context lock records which thread started
// libobs. ObsRuntime::start refuses a second start while a context is live (ThreadFailure)
// and after a start-up that failed once libobs was half started (the marker stays set);
// after a clean shut-down a new start in the same process passes the checks.
#pragma once

#include <expected>
#include <memory>

#include "lumbra/error.h"
#include "lumbra/runtime.h"
#include "lumbra/startup_config.h"
#include "lumbra/utils/initialization/linux.h"
#include "lumbra/utils/modules.h"

namespace lumbra {

// What ObsRuntime::start returns: the runtime, the registered modules (already holding a
// runtime copy) and the configuration handed back without its log sink.
struct ObsRuntimeStart {
  ObsRuntime runtime;
  ObsModules modules;
  ObsStartupConfig config;
};

// What start_libobs hands back over the start-up reply. The platform guard stays on the
// OBS thread.
struct LibobsStartup {
  ObsModules modules;
  ObsStartupConfig config;
};

// Runs on the OBS thread. Installs the bridges, opens the display, starts libobs, writes
// the version lines, registers the modules, resets audio and video and loads the modules.
// It does not shut libobs down when it fails.
std::expected<LibobsStartup, ObsWrapperError> start_libobs(ObsStartupConfig config,
                                                           std::optional<PlatformGuard>& guard);

// Runs on the OBS thread after its command loop. Fails only with MutexFailure.
std::expected<void, ObsWrapperError> shutdown_libobs();

// The shut-down report's leak line for `allocations` remaining libobs allocations.
std::pair<ObsLogLevel, std::string> memory_leak_line(long allocations);

// The warning lines written when the major version is not the expected one.
std::vector<std::string> version_mismatch_lines(std::string_view version);

}  // namespace lumbra
