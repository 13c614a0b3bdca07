#include "lumbra/crash_handler.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log.h"
#include "lumbra/logger.h"

namespace lumbra {
namespace {

struct CrashSlot {
  std::mutex mutex;
  std::unique_ptr<CrashSink> sink;  // guarded by mutex
  std::function<void()> flush;      // guarded by mutex
};

CrashSlot& crash_slot() {
  // Never destroyed: a crash may be reported while the process exits.
  static CrashSlot* slot = [] {
    auto* s = new CrashSlot;
    s->sink = std::make_unique<LoggingCrashHandler>();
    return s;
  }();
  return *slot;
}

}  // namespace

void LoggingCrashHandler::report_crash(std::string text) {
  support::log_event(support::Level::Error, "lumbra::crash_handler", "OBS crashed: " + text);
}

void set_crash_flush_hook(std::function<void()> hook) {
  auto& slot = crash_slot();
  std::lock_guard lock(slot.mutex);
  slot.flush = std::move(hook);
}

void report_obs_crash(std::string text) {
  auto& slot = crash_slot();
  std::lock_guard lock(slot.mutex);
  slot.sink->report_crash(std::move(text));
}

extern "C" void crash_bridge(const char* format, va_list args, void*) {
  try {
    auto text = expand_format(format, args);
    if (!text) {
      std::fprintf(stderr, "Failed to format crash handler message\n");
    } else {
      report_obs_crash(std::move(*text));
    }
    std::function<void()> flush;
    {
      auto& slot = crash_slot();
      std::lock_guard lock(slot.mutex);
      flush = slot.flush;
    }
    if (flush) flush();
  } catch (...) {
    std::fprintf(stderr, "the crash report itself failed\n");
  }
  std::fflush(nullptr);
  // _Exit: libobs is in an unknown state, so no static destructors or atexit handlers.
  std::_Exit(kCrashExitCode);
}

}  // namespace lumbra
