/*
 * Builds paths beside the running executable. executable_directory reads /proc/self/exe,
 * ExeRelativePath splits a relative text into pieces joined under a base directory, and
 * ModuleSearchPaths turns three such paths into ObsStrings.
 */
#include "lumbra/utils/path.h"

#include <stdexcept>

namespace lumbra {

std::filesystem::path executable_directory() {
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running executable.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::logic_error("cannot read the path of the running executable: " + ec.message());
  return exe.parent_path();
}

ExeRelativePath::ExeRelativePath(std::string_view relative)
    : ExeRelativePath(executable_directory(), relative) {}

ExeRelativePath::ExeRelativePath(const std::filesystem::path& base, std::string_view relative)
    : path_(base) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  std::size_t start = 0;
  // Running to i == size flushes the last piece.
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '/' || relative[i] == '\\') {
      // Skipping zero-length pieces drops doubled separators. For example, "/data//libobs/" is
      // trimmed to "data//libobs" and yields pieces "data" and "libobs".
      if (i > start) path_ /= std::filesystem::path(relative.substr(start, i - start));
      start = i + 1;
    }
  }
}

ModuleSearchPaths::ModuleSearchPaths(ExeRelativePath libobs_data, ExeRelativePath plugin_bin,
                                     ExeRelativePath plugin_data)
    : libobs_data_path(ObsString::from_path(std::move(libobs_data))),
      plugin_bin_path(ObsString::from_path(std::move(plugin_bin))),
      plugin_data_path(ObsString::from_path(std::move(plugin_data))) {}

// Each ExeRelativePath reads the executable's path again.
ModuleSearchPaths ModuleSearchPaths::defaults() {
  return ModuleSearchPaths(ExeRelativePath("data/libobs"), ExeRelativePath("obs-plugins/64bit"),
                           ExeRelativePath("data/obs-plugins/%module%"));
}

}  // namespace lumbra
