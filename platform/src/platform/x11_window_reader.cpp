// The X11 implementation of window_reader.h.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/window_reader.h"
#include "platform/x11_display.h"
#include "platform/x11_windows.h"
// After Xlib.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>

namespace recorder::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSearchInterval = std::chrono::seconds(1);

// One XImage backed by a System V shared memory segment that the X server writes into.
// The process's shmget and shmat (shared_memory.h) keep the segment its owner's and mark it for
// removal once attached, so it goes away with the process even when the reader is never
// dropped.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { release(nullptr); }

  // An image of `width` x `height`, reusing the segment when it is large enough.
  bool prepare(Display* display, Visual* visual, int depth, int width, int height) {
    release_header();
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                             &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image_ == nullptr) return false;
    const std::size_t size = static_cast<std::size_t>(image_->bytes_per_line) * height;
    if (size > capacity_ && !new_segment(display, size)) {
      release_header();
      return false;
    }
    image_->data = info_.shmaddr;
    return true;
  }

  XImage* image() const { return image_; }
  const XShmSegmentInfo& info() const { return info_; }

  void release(Display* display) {
    release_header();
    release_segment(display);
  }

 private:
  void release_segment(Display* display) {
    if (capacity_ == 0) return;
    if (display != nullptr) XShmDetach(display, &info_);
    shmdt(info_.shmaddr);
    capacity_ = 0;
  }

  bool new_segment(Display* display, std::size_t size) {
    release_segment(display);
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    info_.shmid = id;
    info_.shmaddr = static_cast<char*>(address);
    info_.readOnly = False;
    // Already marked for removal by the attach above: the server attaches a marked segment
    // (Linux allows it), and the segment goes once the last of the two lets go.
    const unsigned long errors = XDisplay::swallowed_errors(display);
    const bool attached = XShmAttach(display, &info_) != 0;
    XSync(display, False);
    if (!attached || XDisplay::swallowed_errors(display) != errors) {
      shmdt(info_.shmaddr);
      return false;
    }
    capacity_ = size;
    return true;
  }

  // The header only: the pixels belong to the segment.
  void release_header() {
    if (image_ == nullptr) return;
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  std::size_t capacity_ = 0;
};

struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// The cursor as XFixes last gave it: premultiplied ARGB.
struct CursorImage {
  std::vector<std::uint32_t> pixels;
  int width = 0;
  int height = 0;
  int xhot = 0;
  int yhot = 0;
};

// Premultiplied `cursor` over the picture at (x, y), clipped to it.
void draw_cursor(const CursorImage& cursor, int x, int y, std::uint8_t* pixels, int width,
                 int height, int stride) {
  for (int row = std::max(0, -y); row < cursor.height && y + row < height; ++row) {
    auto* line =
        reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y + row) * stride);
    const std::uint32_t* source = cursor.pixels.data() + static_cast<std::size_t>(row) *
                                                             static_cast<std::size_t>(cursor.width);
    for (int col = std::max(0, -x); col < cursor.width && x + col < width; ++col) {
      const std::uint32_t s = source[col];
      const std::uint32_t a = s >> 24;
      if (a == 0) continue;
      std::uint32_t& d = line[x + col];
      std::uint32_t out = 0xff000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t sc = (s >> shift) & 0xffu;
        const std::uint32_t dc = (d >> shift) & 0xffu;
        out |= std::min<std::uint32_t>(255u, sc + dc * (255u - a) / 255u) << shift;
      }
      d = out;
    }
  }
}

class X11WindowReader final : public WindowReader {
 public:
  X11WindowReader(XDisplay display, WindowReaderOptions options)
      : display_(std::move(display)), options_(std::move(options)) {
    Display* d = display_.get();
    int event_base = 0;
    int error_base = 0;
    composite_ = XCompositeQueryExtension(d, &event_base, &error_base) != 0;
    shm_ = XShmQueryExtension(d) != 0;
    if (options_.cursor && XFixesQueryExtension(d, &fixes_event_base_, &error_base) != 0) {
      fixes_ = true;
      XFixesSelectCursorInput(d, display_.root(), XFixesDisplayCursorNotifyMask);
    }
    if (options_.xid) attach(static_cast<Window>(*options_.xid));
    if (target_ == 0) next_search_ = Clock::now();
  }

  ~X11WindowReader() override {
    detach();
    shm_image_.release(display_.get());
  }

  WindowRead read() override {
    drain_events();
    if (target_ == 0 && !search()) return {};
    if (!mapped_) return {};
    if (stale_ && !name_pixmap()) return {WindowReadState::Missed, {}};
    if (!grab()) {
      stale_ = true;
      return {WindowReadState::Missed, {}};
    }
    if (fixes_) overlay_cursor();
    return {WindowReadState::Shown, picture_};
  }

 private:
  Drawable drawable() const { return composite_ ? pixmap_ : target_; }

  // The window manager's frame around `client`: the root's child that holds it.
  Window frame_of(Window client) {
    Window window = client;
    for (;;) {
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_.get(), window, &root, &parent, &children, &count) == 0) {
        return client;
      }
      if (children != nullptr) XFree(children);
      if (parent == root || parent == 0) return window;
      window = parent;
    }
  }

  bool attach(Window client) {
    Display* d = display_.get();
    const unsigned long errors = XDisplay::swallowed_errors(d);
    target_ = options_.include_border ? frame_of(client) : client;
    // Events first, then the state: a map or resize in between is not missed.
    XSelectInput(d, target_, StructureNotifyMask);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, target_, &attributes) == 0) {
      target_ = 0;
      return false;
    }
    mapped_ = attributes.map_state == IsViewable;
    visual_ = attributes.visual;
    depth_ = attributes.depth;
    if (composite_) XCompositeRedirectWindow(d, target_, CompositeRedirectAutomatic);
    XSync(d, False);
    if (XDisplay::swallowed_errors(d) != errors) {
      target_ = 0;
      return false;
    }
    stale_ = true;
    return true;
  }

  // Lets go of the window; `alive` false when it is destroyed already.
  void detach(bool alive = true) {
    Display* d = display_.get();
    if (pixmap_ != 0) XFreePixmap(d, pixmap_);
    pixmap_ = 0;
    if (target_ != 0 && alive) {
      XSelectInput(d, target_, NoEventMask);
      if (composite_) XCompositeUnredirectWindow(d, target_, CompositeRedirectAutomatic);
      XSync(d, False);
    }
    target_ = 0;
    mapped_ = false;
  }

  bool search() {
    const auto now = Clock::now();
    if (now < next_search_) return false;
    next_search_ = now + kSearchInterval;
    auto candidates = candidate_windows(display_);
    auto windows = list_windows_of(display_, candidates);
    auto match = match_window(windows, options_.query);
    return match && attach(static_cast<Window>(match->xid));
  }

  void drain_events() {
    Display* d = display_.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (fixes_ && event.type == fixes_event_base_ + XFixesCursorNotify) {
        cursor_stale_ = true;
        continue;
      }
      switch (event.type) {
        case ConfigureNotify:
          if (event.xconfigure.window == target_ &&
              (static_cast<std::uint32_t>(event.xconfigure.width) != picture_.width ||
               static_cast<std::uint32_t>(event.xconfigure.height) != picture_.height)) {
            stale_ = true;
          }
          break;
        case MapNotify:
          if (event.xmap.window == target_) mapped_ = stale_ = true;
          break;
        case UnmapNotify:
          if (event.xunmap.window == target_) mapped_ = false;
          break;
        case DestroyNotify:
          if (event.xdestroywindow.window == target_) {
            detach(false);
            next_search_ = Clock::now();
          }
          break;
        default: break;
      }
    }
  }

  // A new pixmap (composite) and an image of its size.
  bool name_pixmap() {
    Display* d = display_.get();
    if (pixmap_ != 0) XFreePixmap(d, pixmap_);
    pixmap_ = 0;
    const unsigned long errors = XDisplay::swallowed_errors(d);
    if (composite_) pixmap_ = XCompositeNameWindowPixmap(d, target_);
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    // A window that is unmapped or gone has no pixmap: the geometry request fails.
    if (XGetGeometry(d, drawable(), &root, &x, &y, &width, &height, &border, &depth) == 0 ||
        XDisplay::swallowed_errors(d) != errors) {
      pixmap_ = 0;
      return false;
    }
    if (!composite_) {
      width += 2 * border;
      height += 2 * border;
    }
    prepare_image(static_cast<int>(width), static_cast<int>(height));
    picture_.width = width;
    picture_.height = height;
    picture_.alpha = depth_ == 32;
    stale_ = false;
    return true;
  }

  void prepare_image(int width, int height) {
    if (shm_ && !shm_image_.prepare(display_.get(), visual_, depth_, width, height)) {
      // Remote displays refuse to attach: read with XGetImage from now on.
      shm_ = false;
    }
  }

  bool grab() {
    Display* d = display_.get();
    XImage* image = nullptr;
    if (shm_) {
      image = shm_image_.image();
      if (XShmGetImage(d, drawable(), image, 0, 0, AllPlanes) == 0) return false;
    } else {
      // Without MIT-SHM Xlib allocates each image; this path is a fallback only.
      plain_image_.reset(
          XGetImage(d, drawable(), 0, 0, picture_.width, picture_.height, AllPlanes, ZPixmap));
      image = plain_image_.get();
      if (image == nullptr) return false;
    }
    if (image->bits_per_pixel != 32 || static_cast<std::uint32_t>(image->width) != picture_.width ||
        static_cast<std::uint32_t>(image->height) != picture_.height) {
      return false;
    }
    picture_.pixels = reinterpret_cast<const std::uint8_t*>(image->data);
    picture_.stride = static_cast<std::uint32_t>(image->bytes_per_line);
    pixels_ = reinterpret_cast<std::uint8_t*>(image->data);
    return true;
  }

  void overlay_cursor() {
    Display* d = display_.get();
    if (cursor_stale_ && !refresh_cursor()) return;
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    if (XQueryPointer(d, target_, &root, &child, &root_x, &root_y, &x, &y, &mask) == 0) return;
    draw_cursor(cursor_, x - cursor_.xhot, y - cursor_.yhot, pixels_,
                static_cast<int>(picture_.width), static_cast<int>(picture_.height),
                static_cast<int>(picture_.stride));
  }

  // Only when XFixes says the cursor changed: Xlib allocates the cursor image.
  bool refresh_cursor() {
    XFixesCursorImage* image = XFixesGetCursorImage(display_.get());
    if (image == nullptr) return false;
    cursor_.width = image->width;
    cursor_.height = image->height;
    cursor_.xhot = image->xhot;
    cursor_.yhot = image->yhot;
    cursor_.pixels.resize(static_cast<std::size_t>(image->width) * image->height);
    // XFixes hands 32-bit ARGB in longs.
    for (std::size_t i = 0; i < cursor_.pixels.size(); ++i) {
      cursor_.pixels[i] = static_cast<std::uint32_t>(image->pixels[i]);
    }
    XFree(image);
    cursor_stale_ = false;
    return true;
  }

  XDisplay display_;
  WindowReaderOptions options_;
  bool composite_ = false;
  bool shm_ = false;
  bool fixes_ = false;
  int fixes_event_base_ = 0;

  Window target_ = 0;  // the client window or its frame; 0 while none is followed
  bool mapped_ = false;
  bool stale_ = true;  // the pixmap and image need naming again
  Pixmap pixmap_ = 0;
  Visual* visual_ = nullptr;  // not owned: Xlib's
  int depth_ = 24;
  Clock::time_point next_search_{};

  ShmImage shm_image_;
  std::unique_ptr<XImage, XImageDeleter> plain_image_;
  std::uint8_t* pixels_ = nullptr;  // the current image's pixels, for the cursor
  WindowPicture picture_;

  CursorImage cursor_;
  bool cursor_stale_ = true;
};

}  // namespace

std::expected<std::unique_ptr<WindowReader>, support::Error> open_window_reader(
    WindowReaderOptions options) {
  auto display = XDisplay::open();
  if (!display) return std::unexpected(std::move(display.error()));
  Display* d = display->get();
  const int depth = DefaultDepth(d, DefaultScreen(d));
  if (depth != 24 && depth != 32) {
    return std::unexpected(
        support::Error::msg("the X display's default depth is " + std::to_string(depth) +
                            "; window capture reads 24- and 32-bit pictures only"));
  }
  return std::make_unique<X11WindowReader>(std::move(*display), std::move(options));
}

}  // namespace recorder::platform
