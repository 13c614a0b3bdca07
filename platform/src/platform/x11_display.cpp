#include "platform/x11_display.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace recorder::platform {
namespace {

struct Registered {
  Display* display;
  unsigned long errors;
};

std::mutex registry_mutex;
std::vector<Registered> registry;          // guarded by registry_mutex
XErrorHandler previous_handler = nullptr;  // guarded by registry_mutex

int swallow_our_errors(Display* display, XErrorEvent* event) {
  XErrorHandler forward = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    auto it = std::find_if(registry.begin(), registry.end(),
                           [display](const Registered& r) { return r.display == display; });
    if (it != registry.end()) {
      ++it->errors;
      return 0;
    }
    forward = previous_handler;
  }
  return forward != nullptr ? forward(display, event) : 0;
}

void register_display(Display* display) {
  std::lock_guard lock(registry_mutex);
  registry.push_back({display, 0});
  // Installed again on every open: whoever set a handler after us (libobs's X code, say)
  // is kept as the handler for its own connections, and ours comes back on top.
  XErrorHandler before = XSetErrorHandler(swallow_our_errors);
  if (before != swallow_our_errors) previous_handler = before;
}

void unregister_display(Display* display) {
  std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [display](const Registered& r) { return r.display == display; });
}

}  // namespace

std::expected<std::string, support::Error> display_name() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return std::unexpected(support::Error::msg("DISPLAY is not set"));
  }
  return std::string(name);
}

support::Error display_unreachable(std::string_view name) {
  return support::Error::msg(fmt::format("cannot open X display \"{}\"", name));
}

std::expected<XDisplay, support::Error> XDisplay::open() {
  auto name = display_name();
  if (!name) return std::unexpected(std::move(name.error()).context("XOpenDisplay failed"));
  Display* display = XOpenDisplay(name->c_str());
  if (display == nullptr) {
    return std::unexpected(display_unreachable(*name).context("XOpenDisplay failed"));
  }
  register_display(display);
  return XDisplay(display);
}

XDisplay& XDisplay::operator=(XDisplay&& other) noexcept {
  if (this != &other) {
    close();
    display_ = other.display_;
    other.display_ = nullptr;
  }
  return *this;
}

XDisplay::~XDisplay() {
  close();
}

void XDisplay::close() {
  if (display_ == nullptr) return;
  // Errors of requests still in flight arrive while the connection is registered; it leaves
  // the registry before it is closed, since once closed its address may be handed to a
  // connection another thread opens meanwhile, whose entry would then go with ours.
  XSync(display_, False);
  unregister_display(display_);
  XCloseDisplay(display_);
  display_ = nullptr;
}

unsigned long XDisplay::swallowed_errors(Display* display) {
  std::lock_guard lock(registry_mutex);
  for (const auto& r : registry) {
    if (r.display == display) return r.errors;
  }
  return 0;
}

}  // namespace recorder::platform
