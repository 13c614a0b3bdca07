/*
 * Runs libobs procedure calls and reads their call-data results on the OBS thread.
 * call_proc_handler creates a record, calls the named procedure into it, and adopts the record
 * into a CalldataWrapper tied to the runtime, so its release follows the wrapper's holders.
 * read_calldata_string uses that record again on the OBS thread and copies one string out.
 */
#include "lumbra/utils/calldata.h"

#include "lumbra/utils/obs_call.h"
#include "lumbra/utils/obs_string.h"
#include "lumbra/utils/utf8.h"

namespace lumbra {

std::expected<CalldataWrapper, ObsWrapperError> call_proc_handler(const ObsRuntime& runtime,
                                                                  proc_handler_t* handler,
                                                                  std::string_view name) {
  // A null handler is refused before anything is queued to the OBS thread.
  if (handler == nullptr) return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
  auto record = call_on_obs_thread(
      runtime, [handler, name = ObsString(name)]() -> std::expected<calldata_t*, ObsWrapperError> {
        calldata_t* data = calldata_create();
        if (!proc_handler_call(handler, name.c_str(), data)) {
          calldata_destroy(data);
          return std::unexpected(ObsWrapperError::ProcNotFound());
        }
        return data;
      });
  if (!record) return std::unexpected(std::move(record.error()));
  // Adoption hands ownership to an ObsPtr together with the runtime, so the record is freed
  // through CalldataKind::release.
  return CalldataWrapper(ObsPtr<CalldataKind>::adopt(*record, runtime), runtime);
}

std::expected<std::string, ObsWrapperError> read_calldata_string(const CalldataWrapper& data,
                                                                 std::string_view key) {
  return call_on_obs_thread(
      data.runtime(),
      [record = data.as_ptr(),
       key = ObsString(key)]() -> std::expected<std::string, ObsWrapperError> {
        const char* text = nullptr;
        auto fail = [&](std::string_view what) {
          return std::unexpected(ObsWrapperError::Unexpected("Calldata String " + key.display() +
                                                             " " + std::string(what)));
        };
        if (!calldata_get_string(record.get(), key.c_str(), &text)) return fail("not found.");
        if (text == nullptr) return fail("is null.");
        // The text is validated through strict_utf8 and copied out, so the returned string
        // outlives the record.
        auto strict = strict_utf8(text);
        if (!strict) return fail("is not valid UTF-8.");
        return std::move(*strict);
      });
}

}  // namespace lumbra
