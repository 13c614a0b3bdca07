// The crash bridge: libobs's crash report becomes one ERROR event of the structured log,
// and then the process ends with a non-zero code.
//
// libobs ends the process with exit code 0 after its crash handler returns; a crash must
// not look like success, and the log writer may hold unwritten lines. So the bridge
// reports, runs the flush hook, and ends the process itself with kCrashExitCode.
// The crash-sink slot has its own lock, independent of the log-sink slot, so a crash
// report is never blocked by a log line in progress.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>

namespace lumbra {

inline constexpr int kCrashExitCode = 101;

class CrashSink {
 public:
  virtual ~CrashSink() = default;
  virtual void report_crash(std::string text) = 0;
};

// ERROR "OBS crashed: <text>", target lumbra::crash_handler.
class LoggingCrashHandler final : public CrashSink {
 public:
  void report_crash(std::string text) override;
};

// Called after the report and before the process ends (the service shell flushes its log
// writer here). Any thread may set it; it runs on the crashing thread.
void set_crash_flush_hook(std::function<void()> hook);

// Reports `text` to the crash sink (the part of the bridge that returns; tests use it).
void report_obs_crash(std::string text);

// The C crash handler given to base_set_crash_handler; user pointer ignored. Does not
// return: it ends the process with kCrashExitCode after reporting and flushing.
extern "C" void crash_bridge(const char* format, va_list args, void* param);

}  // namespace lumbra
