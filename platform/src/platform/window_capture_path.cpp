/*
 * Decides, by trying libobs's own EGL path, whether window capture on this display can use
 * xcomposite_input, and keeps that decision for the process. probe_pixmap_import opens an X
 * connection and an EGL display of its own, checks that EGL lists EGL_KHR_image_pixmap, and then
 * imports a throwaway 16x16 pixmap. Guards release what each step opened on every return.
 * window_capture_choice passes the environment variable and the probe to choose_window_capture
 * once and logs the result.
 */
#include "platform/window_capture_path.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "platform/x11_display.h"

namespace recorder::platform {
namespace {

constexpr std::string_view kLogTarget = "tolvar_recorder::platform";

// Closes what the probe opened on EGL's side, whichever way it ends.
struct EglDisplayGuard {
  EGLDisplay display = EGL_NO_DISPLAY;
  bool initialized = false;
  ~EglDisplayGuard() {
    if (initialized) eglTerminate(display);
  }
};

struct PixmapGuard {
  Display* display;
  Pixmap pixmap;
  ~PixmapGuard() {
    if (pixmap != 0) XFreePixmap(display, pixmap);
  }
};

// Compares whole space-separated tokens, so a name that is only a prefix of a listed one does not
// match. For "A B" it checks "A", then "B", and stops.
bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The import libobs's window capture makes: an EGLImage of a pixmap, no context.
bool imports_a_pixmap(EGLDisplay egl, const XDisplay& x) {
  auto create = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
  auto destroy =
      reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
  if (create == nullptr || destroy == nullptr) return false;
  // The pixmap has screen 0's default depth, so the probe tests the kind of pixmap a window on
  // that screen would have.
  PixmapGuard pixmap{x.get(), XCreatePixmap(x.get(), x.root(), 16, 16,
                                            static_cast<unsigned>(DefaultDepth(x.get(), 0)))};
  // Waits until the server has created the pixmap, so it exists before EGL is handed its id.
  XSync(x.get(), False);
  const EGLint attributes[] = {EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE};
  EGLImageKHR image = create(
      egl, EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR,
      reinterpret_cast<EGLClientBuffer>(static_cast<std::uintptr_t>(pixmap.pixmap)), attributes);
  if (image == EGL_NO_IMAGE_KHR) return false;
  // The image serves only as evidence; it is destroyed at once, and the guard frees the pixmap.
  destroy(egl, image);
  return true;
}

}  // namespace

PixmapImportProbe probe_pixmap_import() {
  auto x = XDisplay::open();
  if (!x) return {false, "no X display to probe: " + x.error().to_string()};
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_display == nullptr) return {false, "EGL has no eglGetPlatformDisplayEXT"};
  EglDisplayGuard egl{get_display(EGL_PLATFORM_X11_EXT, x->get(), nullptr)};
  EGLint major = 0;
  EGLint minor = 0;
  if (egl.display == EGL_NO_DISPLAY || eglInitialize(egl.display, &major, &minor) == EGL_FALSE) {
    return {false, "EGL does not initialize on this X display"};
  }
  // This is set only after eglInitialize succeeds, so the guard terminates only a display that was
  // initialized.
  egl.initialized = true;
  if (!has_extension(eglQueryString(egl.display, EGL_EXTENSIONS), "EGL_KHR_image_pixmap")) {
    return {false, "EGL on this display lacks EGL_KHR_image_pixmap"};
  }
  if (!imports_a_pixmap(egl.display, *x)) {
    return {false, "EGL offers EGL_KHR_image_pixmap but refuses to import a pixmap"};
  }
  return {true, "EGL on this display imports pixmaps (EGL_KHR_image_pixmap)"};
}

std::string_view window_capture_path_name(WindowCapturePath path) {
  return path == WindowCapturePath::Composite ? "xcomposite_input" : "the CPU window source";
}

const WindowCaptureChoice& window_capture_choice() {
  // A function-local static runs this lambda once, and concurrent first callers wait for it. This
  // is why the probe and the log happen once per process.
  static const WindowCaptureChoice choice = [] {
    const char* forced = std::getenv("TOLVAR_RECORDER_WINDOW_CAPTURE");
    auto made = choose_window_capture(
        forced ? std::optional<std::string_view>(forced) : std::nullopt, probe_pixmap_import);
    const std::string path(window_capture_path_name(made.path));
    // True only when xcomposite was forced and the probe found no import.
    if (made.records_black()) {
      support::log_event(support::Level::Warn, kLogTarget,
                         "window capture uses xcomposite_input, which cannot import window "
                         "pixmaps on this display: window recordings will be black",
                         {{"path", path}, {"reason", made.reason}});
    } else {
      support::log_event(support::Level::Info, kLogTarget, "window capture uses " + path,
                         {{"path", path}, {"reason", made.reason}});
    }
    return made;
  }();
  return choice;
}

}  // namespace recorder::platform
