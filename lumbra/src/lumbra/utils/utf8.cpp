#include "lumbra/utils/utf8.h"

#include "lumbra/utils/obs_string.h"

namespace lumbra {

std::optional<std::string> strict_utf8(std::string_view bytes) {
  // The lossy reading changes exactly the texts that are not valid UTF-8: it puts the
  // three bytes of U+FFFD where an invalid sequence starts, which cannot be what stood there.
  std::string lossy = lossy_utf8(bytes);
  if (lossy != bytes) return std::nullopt;
  return lossy;
}

}  // namespace lumbra
