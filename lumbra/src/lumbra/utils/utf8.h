// Strict UTF-8 reading of texts that libobs hands out (the lossy form is lossy_utf8 in
// lumbra/utils/obs_string.h). Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

// A copy of `bytes` when they are valid UTF-8, else nullopt.
std::optional<std::string> strict_utf8(std::string_view bytes);

}  // namespace lumbra
