// `ObsModules`: the module paths registered with libobs, which modules it may load, and
// loading them; plus the start-up check of libobs's major version.
//
// libobs 29 has neither obs_add_safe_module nor obs_add_disabled_module, and loading every
// module it finds aborts the process (frontend-tools needs a Qt GUI). So registration
// records which modules are allowed (the "safe" list below libobs 32, everything but the
// disabled ones from 32 on) and load_all() opens and initialises exactly those, one by one.
//
// Debian's libobs already searches its own plugin folders; the folders beside the
// executable are registered only when they exist, so no module is found twice.
//
// register_paths() and load_all() run on the OBS thread during start-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra/runtime.h"
#include "lumbra/utils/obs_string.h"
#include "lumbra/utils/path.h"

namespace lumbra {

// The libobs module names the OBS layer names, in registration order.
inline constexpr std::array<std::string_view, 24> kObsModuleNames = {
    "decklink",           "image-source",  "linux-alsa",      "linux-capture",  "linux-pipewire",
    "linux-pulseaudio",   "linux-v4l2",    "obs-ffmpeg",      "obs-filters",    "obs-nvenc",
    "obs-outputs",        "obs-qsv11",     "obs-transitions", "obs-vst",        "obs-websocket",
    "obs-x264",           "rtmp-services", "text-freetype2",  "vlc-video",      "decklink-captions",
    "decklink-output-ui", "obslua",        "obspython",       "frontend-tools",
};

// Disabled from libobs 32 on, in this order; never allowed below it.
inline constexpr std::array<std::string_view, 2> kDisabledModuleNames = {"obs-websocket",
                                                                         "frontend-tools"};

// Allowed modules that are front-end plug-ins built on Qt: a headless process has no GUI
// for them, so they are logged and skipped, never loaded.
inline constexpr std::array<std::string_view, 2> kFrontendOnlyModuleNames = {"decklink-captions",
                                                                             "decklink-output-ui"};

// libobs's major version as registration reads it: the text before the first '.', an
// optional '+', then decimal digits only, within 32 bits; nullopt otherwise.
std::optional<std::uint32_t> registration_major_version(std::string_view version);

// The start-up version check on a version text: exactly three '.'-separated parts whose
// first is an optional '+' and decimal digits (64-bit) equal to 32.
bool check_major_version_text(std::string_view version);
// The same on libobs's own version text (null gives false). Any thread.
bool check_major_version();

// Which modules libobs may load.
struct ModulePolicy {
  std::vector<std::string> allowed;   // used when allow_listed
  std::vector<std::string> disabled;  // used otherwise
  bool allow_listed = true;

  bool allows(std::string_view module) const;
  // The policy registration picks for a libobs version text.
  static ModulePolicy for_version(std::string_view version);
};

class ObsModules {
 public:
  // Logs the paths, registers those that exist beside the executable, and picks the
  // module policy from libobs's version. On the OBS thread, after obs_startup.
  static ObsModules register_paths(const ModuleSearchPaths& paths);

  ObsModules(ObsModules&& other) noexcept;
  ObsModules& operator=(ObsModules&& other) noexcept;
  ObsModules(const ObsModules&) = delete;
  // Removes the libobs data path on the OBS thread when it was registered and a runtime
  // copy was given; blocks until that has run.
  ~ObsModules();

  // Loads every allowed module found in libobs's search paths, logs the loaded modules,
  // runs obs_post_load_modules and warns about the ones that failed. On the OBS thread.
  void load_all();

  // Set by ObsRuntime::start, so the release can reach the OBS thread.
  void set_runtime(ObsRuntime runtime) { runtime_.emplace(std::move(runtime)); }

  const ModulePolicy& policy() const { return policy_; }
  const std::vector<std::string>& failed_modules() const { return failed_modules_; }
  const ObsString& libobs_data_path() const { return libobs_data_path_; }
  const ObsString& plugin_bin_path() const { return plugin_bin_path_; }
  const ObsString& plugin_data_path() const { return plugin_data_path_; }

 private:
  ObsModules(const ModuleSearchPaths& paths, ModulePolicy policy, bool data_path_registered);

  ObsString libobs_data_path_;
  ObsString plugin_bin_path_;
  ObsString plugin_data_path_;
  std::optional<ObsRuntime> runtime_;
  ModulePolicy policy_;
  bool data_path_registered_;
  bool moved_from_ = false;  // a moved-from record removes nothing
  std::vector<std::string> failed_modules_;
};

// The file names of the modules libobs has loaded ("linux-capture"), in libobs's order.
// On the OBS thread.
std::vector<std::string> loaded_module_names();

}  // namespace lumbra
