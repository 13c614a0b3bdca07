// Frame sources: an asynchronous video source type of our own, registered in process, whose
// pictures come from a provider the caller supplies.
//
// Each source of such a type runs one provider, made by the type's factory from the
// source's settings when libobs creates the source, on a thread of its own
// ("lumbra-frames"), started at libobs's first video tick of the source or by
// await_first_frame, whichever comes first: it asks the provider for a picture at once and
// then once per canvas frame (the frame rate libobs's video runs at when the source is
// made), and hands each to libobs (`obs_source_output_video`, BGRA or BGRX, which libobs
// copies). A provider that has no picture any more blanks the source until it has one
// again. Destroying the source ends the thread and then drops the provider. libobs forgets
// registered types at shut-down, so each start-up registers the type again on first use.
// The layer knows nothing of where the pictures come from.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumbra/error.h"
#include "lumbra/runtime.h"
#include "lumbra/sources/source.h"

namespace lumbra {

// One picture: 4 bytes a pixel, memory order B, G, R, A (or X), rows `linesize` bytes
// apart. Not owned: valid until the provider's next call.
struct FramePicture {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t linesize = 0;
  bool alpha = false;  // BGRA; else BGRX
};

enum class FrameStatus {
  Picture,    // show `picture`
  Unchanged,  // nothing new; the last picture stays
  Gone,       // nothing to show: the source goes blank
};

struct ProvidedFrame {
  FrameStatus status = FrameStatus::Unchanged;
  FramePicture picture;
};

// Called on the source's thread only, once per canvas frame; should return within a frame.
// What it throws ends that frame only.
class FrameProvider {
 public:
  virtual ~FrameProvider() = default;
  virtual ProvidedFrame next_frame() = 0;
};

// Makes the provider of a new source from the source's settings (libobs's settings JSON
// text). Runs on the OBS thread during the source's creation; a null provider, or a throw,
// leaves the source blank.
using FrameProviderFactory =
    std::function<std::unique_ptr<FrameProvider>(std::string_view settings_json)>;

// Registers the source type `id` (when this libobs start-up has not yet) and makes
// `factory` the one that sources of that type created from now on use. Any thread but the
// OBS thread; waits for it. InvocationError when the OBS thread cannot run the step.
std::expected<void, ObsWrapperError> register_frame_source_type(const ObsRuntime& runtime,
                                                                std::string_view id,
                                                                FrameProviderFactory factory);

// What a frame source made of its provider's first answers.
enum class FirstFrame {
  Shown,       // a picture was handed to libobs: the next video tick shows it
  Gone,        // the provider had no picture to show
  Pending,     // neither within the bound (only `Unchanged` answers, or none yet)
  NoProvider,  // a source of no frame source type, or one without a provider: no picture comes
};

// Starts the reads of `source` when libobs has not ticked it yet (its first tick can be a
// whole canvas frame away), then waits, at most `bound`, until it has handed libobs a
// picture or its provider said it has none; at once when that happened before. Any thread
// but the OBS thread, which is not held while waiting. InvocationError when the OBS thread
// cannot run the step.
std::expected<FirstFrame, ObsWrapperError> await_first_frame(const ObsSourceRef& source,
                                                             std::chrono::milliseconds bound);

}  // namespace lumbra
