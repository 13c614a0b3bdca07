// The X11 window walk behind Platform::list_windows.
//
// Candidates are the window manager's _NET_CLIENT_LIST, else the root's children. A
// candidate is listed when it is viewable and not override-redirect, has no
// WM_TRANSIENT_FOR owner, is not a tool-like window type, and has a title, a class and a
// process whose executable can be read. A window destroyed while it is read is simply
// left out. Runs on the thread that owns the XDisplay.
#pragma once

#include <X11/Xlib.h>

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"
#include "platform/x11_display.h"

namespace recorder::platform {

// The top-level windows to look at, in the window manager's order.
std::vector<Window> candidate_windows(const XDisplay& display);

// The capturable window `window`, or nothing when it is not capturable or cannot be read.
std::optional<ListedWindow> read_window(const XDisplay& display, Window window);

// read_window over `candidates`, then sorted with sort_windows.
std::vector<ListedWindow> list_windows_of(const XDisplay& display,
                                          std::span<const Window> candidates);

// The capturable windows of the display named by DISPLAY (list_windows_of its candidates);
// fails when that display cannot be opened.
std::expected<std::vector<ListedWindow>, support::Error> list_display_windows();

}  // namespace recorder::platform
