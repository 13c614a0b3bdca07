// Directories beside the running executable that libobs searches for data and modules.
//
// Plain values: built on any thread (they read the file system once, when built).
#pragma once

#include <filesystem>
#include <string_view>

#include "lumbra/utils/obs_string.h"

namespace lumbra {

// The executable's directory joined with the pieces of a relative text ('/' and '\' both
// separate; empty pieces and outer '/' are dropped). Consumed by ObsString::from_path.
class ExeRelativePath {
 public:
  // Throws (a broken invariant) when the executable's own path cannot be read.
  explicit ExeRelativePath(std::string_view relative);
  // The same joining rule from a given base directory; what the constructor uses.
  ExeRelativePath(const std::filesystem::path& base, std::string_view relative);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The directory holding the running executable (/proc/self/exe).
std::filesystem::path executable_directory();

// The three directories libobs is given for its data and plugin modules.
struct ModuleSearchPaths {
  ObsString libobs_data_path;
  ObsString plugin_bin_path;
  ObsString plugin_data_path;  // keeps "%module%": libobs puts each module's name there

  ModuleSearchPaths(ExeRelativePath libobs_data, ExeRelativePath plugin_bin,
                    ExeRelativePath plugin_data);
  // "data/libobs", "obs-plugins/64bit" and "data/obs-plugins/%module%" beside the executable.
  static ModuleSearchPaths defaults();
};

}  // namespace lumbra
