// `CalldataWrapper`: the owned result of a libobs procedure call (a call-data record), and
// the reading of a named text out of it. The record lives on the heap from the call until
// the last holder goes; its buffer and the record are then freed on the OBS thread.
#pragma once

#include <obs/callback/calldata.h>
#include <obs/callback/proc.h>

#include <expected>
#include <string>
#include <string_view>

#include "lumbra/error.h"
#include "lumbra/release_guard.h"
#include "lumbra/runtime.h"

namespace lumbra {

struct CalldataKind {
  using Pointer = calldata_t*;
  static constexpr std::string_view kGuardName = "_CalldataWrapperDropGuard";
  static constexpr std::string_view kTarget = "lumbra::utils::calldata";
  // Frees the buffer (unless the record is marked fixed: then it is not ours) and the record.
  static void release(Pointer data) { calldata_destroy(data); }
};

// Copies share the record. Any thread; the record is read only on the OBS thread.
class CalldataWrapper {
 public:
  CalldataWrapper(ObsPtr<CalldataKind> record, ObsRuntime runtime)
      : record_(std::move(record)), runtime_(std::move(runtime)) {}

  calldata_t* get() const { return record_.get(); }
  const ObsPtr<CalldataKind>& as_ptr() const { return record_; }
  const ObsRuntime& runtime() const { return runtime_; }

 private:
  ObsPtr<CalldataKind> record_;
  ObsRuntime runtime_;
};

// Calls the procedure `name` of `handler` on the OBS thread with a new zeroed record.
// NullPointer (no text) for a null handler, ProcNotFound when libobs knows no such
// procedure (the record is freed), InvocationError when the OBS thread cannot run the call.
std::expected<CalldataWrapper, ObsWrapperError> call_proc_handler(const ObsRuntime& runtime,
                                                                  proc_handler_t* handler,
                                                                  std::string_view name);

// The text stored under `key`, copied. Unexpected "Calldata String <key> not found." when
// the item is missing, "... is null." when it holds no text, "... is not valid UTF-8." when
// its bytes are not UTF-8; InvocationError when the OBS thread cannot run the read.
std::expected<std::string, ObsWrapperError> read_calldata_string(const CalldataWrapper& data,
                                                                 std::string_view key);

}  // namespace lumbra
