// Display adapters on Linux. X11 keeps no adapter list, so the adapters are the DRM render
// devices the kernel lists under /sys/class/drm (renderD128, renderD129, ...); a machine
// without any (Mesa's llvmpipe renders there) gets one software adapter, index 0, so the
// list is never empty. Stateless, any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "platform/platform.h"
#include "support/error_chain.h"

namespace recorder::platform {

inline constexpr const char* kSoftwareAdapterName = "Software renderer";

// The adapters found under `drm_dir` (a sysfs class folder), ordered by render node
// number. Fails only when the folder exists but cannot be read.
std::expected<std::vector<DxgiAdapterInfo>, support::Error> list_drm_adapters(
    const std::filesystem::path& drm_dir = "/sys/class/drm");

// The adapter to render on: the first one listed. libobs's OpenGL renderer on X11 draws on
// the device that drives the X screen whatever index it is given, so no other choice
// would take effect.
std::expected<DxgiAdapterInfo, support::Error> preferred_drm_adapter(
    const std::filesystem::path& drm_dir = "/sys/class/drm");

}  // namespace recorder::platform
