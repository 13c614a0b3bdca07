// Which window capture this display gets: libobs's own (`xcomposite_input`) or the
// recorder's CPU window source.
//
// libobs 29's window capture turns the window's X pixmap into a GL texture through EGL
// (EGL_KHR_image_pixmap). Mesa on Xvfb and other GPU-less or virtual X servers does not
// offer that: the import fails, the capture stays 0x0 and records black. The choice is made
// once per process, on first use, by a probe of the display's EGL (about 0.3 s on the
// loaded test machine, mostly Mesa loading its software renderer), and logged at INFO.
// TOLVAR_RECORDER_WINDOW_CAPTURE = "xcomposite" or "cpu" forces a path (tests); forcing
// `xcomposite` where the probe finds no import is logged at WARN, since such a capture
// records black.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace recorder::platform {

enum class WindowCapturePath {
  Composite,  // libobs's xcomposite_input
  Cpu,        // the recorder's window source, reading the window on the CPU
};

// What the EGL probe found on the display.
struct PixmapImportProbe {
  bool imports = false;
  std::string reason;  // what decided it, for the log
};

struct WindowCaptureChoice {
  WindowCapturePath path = WindowCapturePath::Cpu;
  bool forced = false;
  // Whether libobs's window capture can import window pixmaps here; absent when the probe
  // did not run (the CPU path was forced).
  std::optional<bool> composite_imports;
  std::string reason;

  // A forced xcomposite_input that cannot import: window captures record black.
  bool records_black() const {
    return path == WindowCapturePath::Composite && composite_imports == false;
  }
};

// The probe: whether EGL on the display named by DISPLAY offers EGL_KHR_image_pixmap and
// imports a pixmap of the root window's depth with it. Opens and closes a connection and an
// EGL display of its own; never touches libobs's. Any thread.
PixmapImportProbe probe_pixmap_import();

// The choice for a forced value (the variable's text; none when unset) and a probe that
// runs only when the choice needs it. An unknown forced value is ignored (and said so in
// the reason). Pure apart from the probe.
template <class Probe>
WindowCaptureChoice choose_window_capture(std::optional<std::string_view> forced, Probe&& probe);

// The process's choice: decided and logged on the first call, the same afterwards. Any
// thread; the first call blocks for the probe.
const WindowCaptureChoice& window_capture_choice();

// "xcomposite_input" or "the CPU window source", for texts.
std::string_view window_capture_path_name(WindowCapturePath path);

// ---------------------------------------------------------------------------------------

template <class Probe>
WindowCaptureChoice choose_window_capture(std::optional<std::string_view> forced, Probe&& probe) {
  WindowCaptureChoice choice;
  std::string ignored;
  if (forced && (*forced == "cpu" || *forced == "xcomposite")) {
    choice.forced = true;
    choice.path = *forced == "cpu" ? WindowCapturePath::Cpu : WindowCapturePath::Composite;
    if (choice.path == WindowCapturePath::Cpu) {
      choice.reason = "forced by TOLVAR_RECORDER_WINDOW_CAPTURE";
      return choice;
    }
  } else if (forced && !forced->empty()) {
    ignored = "TOLVAR_RECORDER_WINDOW_CAPTURE=\"" + std::string(*forced) +
              "\" is neither \"cpu\" nor \"xcomposite\" and is ignored; ";
  }
  PixmapImportProbe found = probe();
  choice.composite_imports = found.imports;
  if (choice.forced) {
    choice.reason = "forced by TOLVAR_RECORDER_WINDOW_CAPTURE; " + found.reason;
    return choice;
  }
  choice.path = found.imports ? WindowCapturePath::Composite : WindowCapturePath::Cpu;
  choice.reason = ignored + found.reason;
  return choice;
}

}  // namespace recorder::platform
