// What the benchmarks share besides the check of a recording's file: the median of their
// runs, and for the two recording benchmarks the frame rate as their command lines take it and
// print it, a figure with the range of the runs, and the text of a refused run. Header only;
// any thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvar_transport/video_settings.h"

namespace bench {

// "N/D".
inline std::string fps_text(const tolvar_transport::fps_setting::Value& fps) {
  return fmt::format("{}/{}", fps.numerator, fps.denominator);
}

// "N" or "N/D", both above 0.
inline std::optional<tolvar_transport::fps_setting::Value> parse_fps(const std::string& text) {
  unsigned numerator = 0;
  unsigned denominator = 1;
  char end = 0;
  const int read = std::sscanf(text.c_str(), "%u/%u%c", &numerator, &denominator, &end);
  if ((read != 1 && read != 2) || numerator == 0 || denominator == 0) return std::nullopt;
  return tolvar_transport::fps_setting::Value{numerator, denominator};
}

// The median of the runs (the mean of the middle two of an even count).
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median (lowest to highest)" of the runs.
inline std::string spread(const std::vector<double>& values) {
  const auto [low, high] = std::ranges::minmax(values);
  return fmt::format("{:.3f} ({:.3f} to {:.3f})", median(values), low, high);
}

// Why a run is refused: `differences`, a line for each case whose file differs, and where
// the run's files are kept.
inline std::string refusal(const std::filesystem::path& dir, const std::string& differences) {
  return fmt::format(
      "cases did other work than asked, so no figure is compared (their files are in {}):{}",
      dir.string(), differences);
}

}  // namespace bench
