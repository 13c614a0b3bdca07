/*
 * Reads a rename signal's calldata, "new_name" before "prev_name", and returns (new, previous) or
 * the first read error unchanged.
 */
#include "lumbra/sources/source_signals.h"

namespace lumbra {

std::expected<SourceRenameSignal::Item, ObsWrapperError> SourceRenameSignal::read(
    const calldata_t* data) {
  auto new_name = read_calldata_text(data, "new_name");
  if (!new_name) return std::unexpected(std::move(new_name.error()));
  auto prev_name = read_calldata_text(data, "prev_name");
  if (!prev_name) return std::unexpected(std::move(prev_name.error()));
  return Item{std::move(*new_name), std::move(*prev_name)};
}

}  // namespace lumbra
