/*
 * Registers libobs's module search paths and loads its modules one by one under a version-based
 * policy. register_paths() adds only the folders that exist, then picks a ModulePolicy from
 * libobs's version text and records whether the data path was added. load_all() collects libobs's
 * found modules through a C callback and keeps the first entry per name. It filters them through
 * the policy and the front-end list, then opens and initialises each one and records the failures.
 * Once set_runtime() has given it a runtime, the destructor removes the data path on the OBS
 * thread; the version parsers serve both the policy and the start-up check.
 */
#include "lumbra/utils/modules.h"

#include <obs/obs.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>

#include "log.h"
#include "lumbra/logger.h"

namespace lumbra {
namespace {

// Log target for the support::log_event calls in the destructor.
constexpr std::string_view kTarget = "lumbra::utils::modules";

// Separator line written before and after libobs's own list of loaded modules.
const std::string kDashes(33, '-');

// An optional '+' then one or more ASCII digits, nothing else, within T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One leading '+' is dropped first, so "+" leaves an empty text and gives nullopt. "+032"
  // becomes "032" and parses as 32.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // After this check only ASCII digits remain, so a sign, a space or a letter ("3a2") fails here
  // rather than depending on from_chars.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range value fails with a non-zero errc. For example, "4294967296" does not fit
  // std::uint32_t and gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_directory(const ObsString& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(std::string(path.view())), ec) && !ec;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One module as obs_find_modules2 reports it, held in the list's own strings.
struct FoundModule {
  std::string name;
  std::string bin_path;
  std::string data_path;
};

// Has C linkage so it can serve as libobs's callback. Entries without a name or bin_path are
// dropped; a missing data_path is stored as an empty string.
extern "C" void collect_found_module(void* param, const obs_module_info2* info) {
  auto* found = static_cast<std::vector<FoundModule>*>(param);
  if (!info || !info->name || !info->bin_path) return;
  found->push_back({info->name, info->bin_path, info->data_path ? info->data_path : ""});
}

// lossy_utf8 of a null file name gives an empty string.
extern "C" void collect_loaded_module(void* param, obs_module_t* module) {
  auto* names = static_cast<std::vector<std::string>*>(param);
  names->push_back(lossy_utf8(obs_get_module_file_name(module)));
}

}  // namespace

std::optional<std::uint32_t> registration_major_version(std::string_view version) {
  return parse_unsigned<std::uint32_t>(version.substr(0, version.find('.')));
}

// Requires exactly two dots, that is, three parts, and parses only the first part. The other parts
// are not checked, so "32.1.0-beta1" passes. The 64-bit parse lets a major too large for 32 bits
// fail the comparison instead of the parse.
bool check_major_version_text(std::string_view version) {
  std::size_t first = version.find('.');
  if (first == std::string_view::npos) return false;
  std::size_t second = version.find('.', first + 1);
  if (second == std::string_view::npos || version.find('.', second + 1) != std::string_view::npos) {
    return false;
  }
  auto major = parse_unsigned<std::uint64_t>(version.substr(0, first));
  return major && *major == 32;
}

// Version text that is not valid UTF-8 is rejected: the lossy copy differs from the original
// exactly then.
bool check_major_version() {
  const char* version = obs_get_version_string();
  if (!version) return false;
  std::string_view text(version);
  if (lossy_utf8(text) != text) return false;
  return check_major_version_text(text);
}

// In allow-list mode only the listed names pass. Otherwise every name passes except the disabled
// ones, including names no list mentions.
bool ModulePolicy::allows(std::string_view module) const {
  if (allow_listed) return std::find(allowed.begin(), allowed.end(), module) != allowed.end();
  return std::find(disabled.begin(), disabled.end(), module) == disabled.end();
}

// An unparseable version (nullopt) takes the allow-list branch, like any major below 32. That
// branch keeps the 22 of the 24 known names that are not disabled, in kObsModuleNames order.
ModulePolicy ModulePolicy::for_version(std::string_view version) {
  ModulePolicy policy;
  auto major = registration_major_version(version);
  if (major && *major >= 32) {
    policy.allow_listed = false;
    for (auto name : kDisabledModuleNames) policy.disabled.emplace_back(name);
  } else {
    for (auto name : kObsModuleNames) {
      if (!contains(kDisabledModuleNames, name)) policy.allowed.emplace_back(name);
    }
  }
  return policy;
}

ObsModules::ObsModules(const ModuleSearchPaths& paths, ModulePolicy policy,
                       bool data_path_registered)
    : libobs_data_path_(paths.libobs_data_path),
      plugin_bin_path_(paths.plugin_bin_path),
      plugin_data_path_(paths.plugin_data_path),
      policy_(std::move(policy)),
      data_path_registered_(data_path_registered) {}

// The source loses its runtime and is marked moved-from, so its destructor returns at once and
// removes nothing.
ObsModules::ObsModules(ObsModules&& other) noexcept
    : libobs_data_path_(std::move(other.libobs_data_path_)),
      plugin_bin_path_(std::move(other.plugin_bin_path_)),
      plugin_data_path_(std::move(other.plugin_data_path_)),
      runtime_(std::move(other.runtime_)),
      policy_(std::move(other.policy_)),
      data_path_registered_(other.data_path_registered_),
      moved_from_(other.moved_from_),
      failed_modules_(std::move(other.failed_modules_)) {
  other.runtime_.reset();
  other.moved_from_ = true;
}

ObsModules& ObsModules::operator=(ObsModules&& other) noexcept {
  // Swap, so that whatever this record held is released with `other`.
  std::swap(libobs_data_path_, other.libobs_data_path_);
  std::swap(plugin_bin_path_, other.plugin_bin_path_);
  std::swap(plugin_data_path_, other.plugin_data_path_);
  std::swap(runtime_, other.runtime_);
  std::swap(policy_, other.policy_);
  std::swap(data_path_registered_, other.data_path_registered_);
  std::swap(moved_from_, other.moved_from_);
  std::swap(failed_modules_, other.failed_modules_);
  return *this;
}

// The paths are logged before anything is registered, so the log shows them even when a folder is
// missing.
ObsModules ObsModules::register_paths(const ModuleSearchPaths& paths) {
  log_to_sink(ObsLogLevel::Info, "[lumbra]: Adding module paths:");
  log_to_sink(ObsLogLevel::Info,
              "[lumbra]:   libobs data path: " + paths.libobs_data_path.display());
  log_to_sink(ObsLogLevel::Info, "[lumbra]:   plugin bin path: " + paths.plugin_bin_path.display());
  log_to_sink(ObsLogLevel::Info,
              "[lumbra]:   plugin data path: " + paths.plugin_data_path.display());

  // Debian's libobs searches its own data and plugin folders already; the folders beside
  // the executable only matter when they are there.
  bool data_registered = is_directory(paths.libobs_data_path);
  // data_registered is stored in the record so the destructor removes the data path only when it
  // was added here.
  if (data_registered) {
    obs_add_data_path(paths.libobs_data_path.c_str());
  } else {
    log_to_sink(ObsLogLevel::Info,
                "[lumbra]:   no libobs data folder beside the executable; libobs uses its own");
  }
  // The plugin data path is passed with "%module%" still in it.
  if (is_directory(paths.plugin_bin_path)) {
    obs_add_module_path(paths.plugin_bin_path.c_str(), paths.plugin_data_path.c_str());
  } else {
    log_to_sink(ObsLogLevel::Info,
                "[lumbra]:   no plugin folder beside the executable; libobs uses its own");
  }
  // A null version string becomes "", which gives an allow-list policy.
  ModulePolicy policy = ModulePolicy::for_version(lossy_utf8(obs_get_version_string()));
  return ObsModules(paths, std::move(policy), data_registered);
}

void ObsModules::load_all() {
  log_to_sink(ObsLogLevel::Info, kDashes);
  std::vector<FoundModule> found;
  obs_find_modules2(collect_found_module, &found);
  std::vector<std::string> seen;
  for (const auto& module : found) {
    // The same module in two search folders: the first one found is the one loaded.
    if (std::find(seen.begin(), seen.end(), module.name) != seen.end()) continue;
    seen.push_back(module.name);
    if (!policy_.allows(module.name)) continue;
    if (contains(kFrontendOnlyModuleNames, module.name)) {
      log_to_sink(ObsLogLevel::Warning, "[lumbra]: skipping module " + module.name +
                                            ": it needs the OBS front-end (a Qt GUI)");
      continue;
    }
    obs_module_t* handle = nullptr;
    int opened = obs_open_module(&handle, module.bin_path.c_str(), module.data_path.c_str());
    // Failing to open, getting no handle, or a false init each count as a failure. The name is
    // recorded and the loop goes on to the next module.
    if (opened != MODULE_SUCCESS || !handle || !obs_init_module(handle)) {
      failed_modules_.push_back(module.name);
    }
  }
  log_to_sink(ObsLogLevel::Info, kDashes);
  obs_log_loaded_modules();
  log_to_sink(ObsLogLevel::Info, kDashes);
  // Runs only after every allowed module has been opened and initialised.
  obs_post_load_modules();
  // Failed names are joined with ", ", e.g. "a, b".
  if (!failed_modules_.empty()) {
    std::string joined;
    for (const auto& name : failed_modules_) {
      if (!joined.empty()) joined += ", ";
      joined += lossy_utf8(name);
    }
    log_to_sink(ObsLogLevel::Warning, "Failed to load modules: " + joined);
  }
}

// Checks in order: a moved-from record returns silently, and a record that never received a
// runtime returns after the trace log. The runtime is moved out and reset before the call. The
// removal runs only if this record added the data path.
ObsModules::~ObsModules() {
  if (moved_from_) return;
  support::log_event(support::Level::Trace, kTarget,
                     "Dropping ObsModules and removing module paths...");
  if (!runtime_) return;
  ObsRuntime runtime = std::move(*runtime_);
  runtime_.reset();
  if (!data_path_registered_) return;
  auto removed = run_on_obs_thread(
      runtime, [path = libobs_data_path_] { obs_remove_data_path(path.c_str()); });
  if (!removed && std::uncaught_exceptions() == 0) {
    // A panic in Rust terms; a destructor cannot end its thread, so the failure is logged.
    support::log_event(
        support::Level::Error, kTarget,
        "failed to remove the libobs data path: " + into_invocation_error(removed.error()).debug());
  }
}

// Each name is added by collect_loaded_module in the order obs_enum_modules reports them.
std::vector<std::string> loaded_module_names() {
  std::vector<std::string> names;
  obs_enum_modules(collect_loaded_module, &names);
  return names;
}

}  // namespace lumbra
