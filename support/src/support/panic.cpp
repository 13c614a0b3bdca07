#include "support/panic.h"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace support {
namespace {

std::string os_thread_name() {
  std::array<char, 64> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) {
    return {};
  }
  return name.data();
}

// Static initialisation runs on the main thread, before any thread of ours exists.
const std::thread::id kMainThread = std::this_thread::get_id();
// Linux gives a new thread its creator's name; a thread still carrying the main thread's
// name never named itself.
const std::string kMainThreadOsName = os_thread_name();

void default_hook(const PanicInfo& info) {
  const auto text = fmt::format("thread '{}' panicked at {}:{}:\n{}\n", current_thread_name(),
                                info.file, info.line, info.message);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::mutex hook_mutex;
PanicHook hook = default_hook;  // guarded by hook_mutex

}  // namespace

PanicHook set_panic_hook(PanicHook new_hook) {
  std::lock_guard lock(hook_mutex);
  return std::exchange(hook, new_hook ? std::move(new_hook) : PanicHook(default_hook));
}

void report_panic(std::string_view message, std::string_view file, std::uint32_t line) {
  PanicHook current;
  {
    std::lock_guard lock(hook_mutex);
    current = hook;
  }
  // Called outside the lock: a hook may itself log, or report a panic of its own.
  current(PanicInfo{message, file, line});
}

void report_panic(std::string_view message, std::source_location where) {
  report_panic(message, where.file_name(), where.line());
}

void report_current_exception(std::source_location where) {
  report_panic(panic_message(std::current_exception()), where);
}

std::string panic_message(const std::exception_ptr& error) {
  try {
    if (error) {
      std::rethrow_exception(error);
    }
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? text : "non-string panic payload";
  } catch (...) {
  }
  return "non-string panic payload";
}

std::string current_thread_name() {
  if (std::this_thread::get_id() == kMainThread) {
    return "main";
  }
  auto name = os_thread_name();
  if (name.empty() || name == kMainThreadOsName) {
    return "unnamed";
  }
  return name;
}

}  // namespace support
