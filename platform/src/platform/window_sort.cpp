#include "platform/window_sort.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/unicode_text.h"

namespace recorder::platform {

void sort_windows(std::vector<ListedWindow>& windows) {
  // The lower-cased keys are computed once per window, not once per comparison.
  std::vector<std::pair<std::string, ListedWindow>> keyed;
  keyed.reserve(windows.size());
  for (auto& window : windows)
    keyed.emplace_back(to_lower_full(window.info.exe), std::move(window));
  // std::string compares as unsigned bytes, which is UTF-8 code point order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.info.title < b.second.info.title;
  });
  windows.clear();
  for (auto& [key, window] : keyed) windows.push_back(std::move(window));
}

}  // namespace recorder::platform
