/*
 * Builds the adapter list from a sysfs DRM class folder: each entry named renderD plus digits
 * becomes an adapter, labelled with its driver when the device's uevent file names one. Entries
 * are sorted by node number and then numbered 0, 1, 2 in that order, so an index is a position,
 * never the node number. An empty or missing folder yields the single software adapter.
 */
#include "platform/drm_adapters.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace recorder::platform {
namespace {

std::optional<unsigned> render_node_number(std::string_view name) {
  constexpr std::string_view kPrefix = "renderD";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  unsigned number = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  // The digits must fill the rest of the name: "renderD129" gives 129, while "renderD", "renderDx"
  // and "renderD12a" give nothing.
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return number;
}

// "DRIVER=i915" from the device's uevent file; empty when unknown.
std::string driver_of(const std::filesystem::path& node) {
  std::ifstream uevent(node / "device" / "uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    // Skips the seven characters of "DRIVER=", so "DRIVER=i915" gives "i915".
    if (line.starts_with("DRIVER=")) return line.substr(7);
  }
  return {};
}

}  // namespace

std::expected<std::vector<DxgiAdapterInfo>, support::Error> list_drm_adapters(
    const std::filesystem::path& drm_dir) {
  std::vector<std::pair<unsigned, std::string>> nodes;
  std::error_code ec;
  std::filesystem::directory_iterator it(drm_dir, ec);
  // A missing folder is no failure: the loop then does not run and the software adapter is
  // returned.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        support::Error::os(ec.value()).context(fmt::format("failed to read {}", drm_dir.string())));
  }
  // increment(ec) keeps an iteration failure in ec instead of throwing, so the check after the
  // loop reports it.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto number = render_node_number(name)) {
      std::string driver = driver_of(it->path());
      nodes.emplace_back(*number, driver.empty() ? name : fmt::format("{} ({})", driver, name));
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        support::Error::os(ec.value()).context(fmt::format("failed to read {}", drm_dir.string())));
  }
  // Pairs sort by number first: nodes 129 and 128 come out 128, 129 and get indices 0 and 1.
  std::sort(nodes.begin(), nodes.end());
  std::vector<DxgiAdapterInfo> adapters;
  for (auto& [number, name] : nodes) {
    adapters.push_back({static_cast<std::uint32_t>(adapters.size()), std::move(name)});
  }
  if (adapters.empty()) adapters.push_back({0, kSoftwareAdapterName});
  return adapters;
}

std::expected<DxgiAdapterInfo, support::Error> preferred_drm_adapter(
    const std::filesystem::path& drm_dir) {
  auto adapters = list_drm_adapters(drm_dir);
  if (!adapters) return std::unexpected(std::move(adapters.error()));
  // The list always holds at least one adapter, so front() has an element to return.
  return adapters->front();
}

}  // namespace recorder::platform
