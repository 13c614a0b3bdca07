// Scene preparation: `Recorder::prepare` (declared with the Recorder) turns a full set of
// settings into a ready pipeline in the scene "main". This header holds the pure rules it
// follows. Worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace recorder {

// The audio mixer mask of the audio source at `position` (from 0) when the output carries
// `tracks` tracks beside the master mix: the master mix (bit 0) and, for a source with a
// track of its own, bit position + 1. A file with three sources gives 3, 5 and 9; a stream
// (no own tracks) gives 1 for every source.
std::uint32_t audio_source_mixers(std::size_t position, std::size_t tracks);

// The capture source feeds the master mix only.
inline constexpr std::uint32_t kTargetMixers = 1;

}  // namespace recorder
