// Facts about the running process that the service shell needs at start-up: its id and
// where its executable lies (the default log and libobs module-configuration folders sit
// beside it). Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "support/error_chain.h"

namespace recorder::platform {

std::uint32_t current_process_id();

// The running executable's absolute path (symbolic links resolved, as the kernel reports
// it); an OsError when it cannot be read.
std::expected<std::filesystem::path, support::Error> current_exe_path();

}  // namespace recorder::platform
