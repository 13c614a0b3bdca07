// The one release guard for libobs references, generic over the libobs kind.
//
// Each libobs object the OBS layer holds has exactly one `ObsReleaseGuard`, shared by every
// holder of its pointer through `ObsPtr` (what the design calls SmartPointerSendable). The
// guard owns one libobs reference and a copy of the runtime; when the last holder goes it
// runs the kind's release on the OBS thread (in place when that is the releasing thread)
// and waits for it, within the runtime's call bound. Because the guard holds a runtime
// copy, libobs stays started until every guard is gone.
//
// A kind is a traits struct:
//
//   struct SourceKind {
//     using Pointer = obs_source_t*;                     // any copyable value
//     static constexpr std::string_view kGuardName = "_ObsSourceDropGuard";
//     static constexpr std::string_view kTarget = "lumbra::sources";
//     static void release(Pointer p) { obs_source_release(p); }   // runs on the OBS thread
//   };
//
// and the handle is ObsPtr<SourceKind>::adopt(pointer_from_libobs, runtime). A null
// pointer is held but never released. A holder that must outlive another (a scene item
// its scene, a packet registration its output) passes that one's keep_alive() as `parent`:
// the parent is let go only after this guard's release has run.
#pragma once

#include <concepts>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "log.h"
#include "lumbra/runtime.h"

namespace lumbra {

template <class Kind>
concept ObsReleaseKind = std::copyable<typename Kind::Pointer> &&
    requires(typename Kind::Pointer pointer) {
  { Kind::kGuardName } -> std::convertible_to<std::string_view>;
  { Kind::kTarget } -> std::convertible_to<std::string_view>;
  Kind::release(pointer);
};

// Owns one libobs reference of `Kind`. Not copyable; shared through ObsPtr.
template <ObsReleaseKind Kind>
class ObsReleaseGuard {
 public:
  using Pointer = typename Kind::Pointer;

  ObsReleaseGuard(Pointer pointer, ObsRuntime runtime, std::shared_ptr<const void> parent = {})
      : pointer_(pointer), runtime_(std::move(runtime)), parent_(std::move(parent)) {}
  ObsReleaseGuard(const ObsReleaseGuard&) = delete;
  ObsReleaseGuard& operator=(const ObsReleaseGuard&) = delete;

  // TRACE "Dropping <guard name>...", then the release on the OBS thread, waited for within
  // the runtime's call bound. A release that cannot reach the OBS thread (it has ended
  // abnormally, or stopped answering) cannot fail a destructor: it is logged at ERROR and
  // the reference leaks.
  ~ObsReleaseGuard() {
    support::log_event(support::Level::Trace, Kind::kTarget,
                       "Dropping " + std::string(Kind::kGuardName) + "...");
    if constexpr (std::is_pointer_v<Pointer>) {
      if (pointer_ == nullptr) return;
    }
    auto released = run_on_obs_thread(runtime_, [pointer = pointer_] { Kind::release(pointer); });
    if (!released && std::uncaught_exceptions() == 0) {
      support::log_event(support::Level::Error, Kind::kTarget,
                         std::string(Kind::kGuardName) +
                             " could not release its libobs object: " + released.error().debug());
    }
  }

  Pointer get() const { return pointer_; }
  const ObsRuntime& runtime() const { return runtime_; }

 private:
  Pointer pointer_;
  ObsRuntime runtime_;
  std::shared_ptr<const void> parent_;  // released after this guard's own release
};

// A shared holder of one libobs object (SmartPointerSendable): copies share the guard.
// Closures handed to the OBS thread capture a copy, so the object outlives the call.
// Any thread may hold, copy and release it; libobs calls on get() belong on the OBS thread.
template <ObsReleaseKind Kind>
class ObsPtr {
 public:
  using Pointer = typename Kind::Pointer;
  using Guard = ObsReleaseGuard<Kind>;

  // Takes over one libobs reference (as a libobs create or get-with-reference call
  // returns it).
  static ObsPtr adopt(Pointer pointer, ObsRuntime runtime,
                      std::shared_ptr<const void> parent = {}) {
    return ObsPtr(std::make_shared<Guard>(pointer, std::move(runtime), std::move(parent)));
  }

  Pointer get() const { return guard_->get(); }
  const ObsRuntime& runtime() const { return guard_->runtime(); }
  // A type-erased share of the guard: holding it keeps the libobs object alive.
  std::shared_ptr<const void> keep_alive() const { return guard_; }
  long use_count() const { return guard_.use_count(); }

  // SmartPointerSendable { ptr: Sendable(0x...), drop_guard: <guard name> }
  std::string debug() const {
    return "SmartPointerSendable { ptr: Sendable(" + pointer_text() +
           "), drop_guard: " + std::string(Kind::kGuardName) + " }";
  }

 private:
  explicit ObsPtr(std::shared_ptr<Guard> guard) : guard_(std::move(guard)) {}

  std::string pointer_text() const {
    if constexpr (std::is_pointer_v<Pointer>) {
      char buffer[2 + 2 * sizeof(void*) + 1];
      std::snprintf(buffer, sizeof buffer, "%p", static_cast<const void*>(get()));
      return buffer;
    } else {
      return "..";
    }
  }

  std::shared_ptr<Guard> guard_;
};

// The design's name for the shared holder.
template <ObsReleaseKind Kind>
using SmartPointerSendable = ObsPtr<Kind>;

}  // namespace lumbra
