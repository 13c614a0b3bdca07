// The recorder's CPU window source: the OBS layer's frame source type fed by the platform's
// window reader, for displays where libobs's window capture cannot import window pixmaps
// (platform/window_capture_path.h).
//
// A source of this type reads the same settings the window and game captures are written
// with: the Windows keys "window" (the window text) and "priority" give the query it
// matches windows by, the Linux keys "capture_window" (the window matched when the scene
// was prepared), "show_cursor" and "include_border" the rest.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lumbra/runtime.h"
#include "platform/window_reader.h"
#include "support/error_chain.h"

namespace recorder {

// The title, class and exe of a window text (the reverse of encode_window_field); none when
// the text does not have three fields. Pure.
struct DecodedWindow {
  std::string title;
  std::string class_name;
  std::string exe;
  bool operator==(const DecodedWindow&) const = default;
};
std::optional<DecodedWindow> decode_window_field(std::string_view text);

// What a source's settings (libobs's JSON text) ask of the window reader; none when they
// name no window. Pure.
std::optional<platform::WindowReaderOptions> window_reader_options(std::string_view settings_json);

// Registers the CPU window source type (platform::kCpuWindowSourceType) in this libobs
// start-up. Worker thread (any thread but the OBS thread).
std::expected<void, support::Error> register_cpu_window_source(const lumbra::ObsRuntime& runtime);

}  // namespace recorder
