// Reporting a broken invariant (a "panic") that reached the top of a thread.
//
// Every thread catches at its top; before ending as its design says, it hands what it
// caught to `report_current_exception` (or its own text to `report_panic`). The report
// goes to the process-wide panic hook: at first a text on standard error; the log set-up
// puts a hook in front that logs the event "thread panicked" and then calls this one.
// Every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace support {

struct PanicInfo {
  std::string_view message;
  std::string_view file;  // where the panic was caught or raised
  std::uint32_t line;
};

// Runs on the panicking thread.
using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` (an empty one restores the default report) and returns the previous
// hook, never empty. The default writes "thread '<name>' panicked at <file>:<line>:" and
// the message on standard error.
PanicHook set_panic_hook(PanicHook hook);

void report_panic(std::string_view message, std::string_view file, std::uint32_t line);
void report_panic(std::string_view message,
                  std::source_location where = std::source_location::current());

// Inside a catch block: reports the exception being handled (see `panic_message`).
void report_current_exception(std::source_location where = std::source_location::current());

// what() of a std::exception, the text of a thrown std::string or C string, else
// "non-string panic payload".
std::string panic_message(const std::exception_ptr& error);

// "main" on the main thread; otherwise the name the thread gave itself, or "unnamed" when
// it kept the name it inherited from the thread that started it.
std::string current_thread_name();

}  // namespace support
