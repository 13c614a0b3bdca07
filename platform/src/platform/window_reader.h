// The picture of one matched window, read on the CPU: what the recorder's own window source
// shows where libobs's window capture cannot import window pixmaps (window_capture_path.h).
//
// The reader follows the window a window query matches (capture_types.h): it starts on the
// window the capture was made for, and once that window is destroyed it looks for a
// matching window again, at most once a second, until one appears. On X11 the window (its
// client area, or the window manager's frame around it when the border is included) is
// redirected with XComposite and read from its named pixmap with MIT-SHM into one shared
// segment reused frame after frame (XGetImage where MIT-SHM is missing); the pixmap is
// named again after each resize or map. The cursor is drawn in when asked (XFixes). An
// unmapped, minimised or destroyed window gives no picture; X errors on the reader's own
// connection are never fatal.
//
// A reader is used by one thread at a time (made on one thread and handed to another is
// fine). Dropping it unredirects the window and frees its pixmap and shared memory.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/capture_types.h"
#include "support/error_chain.h"

namespace recorder::platform {

// Pixels in memory order B, G, R, X (or A), rows `stride` bytes apart. Not owned: valid
// until the reader's next read or its end.
struct WindowPicture {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  bool alpha = false;  // a window with an alpha channel (32-bit ARGB visual)
};

enum class WindowReadState {
  Shown,     // `picture` holds the window now
  NoWindow,  // no matching window, or it is unmapped (minimised, hidden)
  Missed,    // the window is there but this read failed (mid-resize); the last picture holds
};

struct WindowRead {
  WindowReadState state = WindowReadState::NoWindow;
  WindowPicture picture;
};

struct WindowReaderOptions {
  WindowQuery query;
  // The window matched when the capture was made; none when none matched yet.
  std::optional<std::uint64_t> xid;
  bool cursor = false;
  bool include_border = false;
};

class WindowReader {
 public:
  virtual ~WindowReader() = default;
  // Reads the window now. Allocates nothing while the window stays the same size (looking
  // for a window, after a resize and the first read do).
  virtual WindowRead read() = 0;
};

// Opens a connection of the reader's own to the display named by DISPLAY. Fails when there
// is no display, or when it does not serve 24/32-bit TrueColor pictures.
std::expected<std::unique_ptr<WindowReader>, support::Error> open_window_reader(
    WindowReaderOptions options);

}  // namespace recorder::platform
