#include "support/exit_cleanup.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace support {
namespace {

struct Registry {
  std::timed_mutex mutex;
  std::uint64_t next_id = 1;                           // guarded by mutex
  std::map<std::uint64_t, std::function<void()>> ids;  // guarded by mutex; in registration order
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

ExitCleanup::ExitCleanup(std::function<void()> remove) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.ids.emplace(id_, std::move(remove));
}

ExitCleanup::ExitCleanup(ExitCleanup&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ExitCleanup& ExitCleanup::operator=(ExitCleanup&& other) noexcept {
  if (this != &other) {
    forget();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ExitCleanup::~ExitCleanup() {
  forget();
}

void ExitCleanup::forget() noexcept {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.ids.erase(std::exchange(id_, 0));
}

void ExitCleanup::run() noexcept {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.ids.find(std::exchange(id_, 0));
  if (found == r.ids.end()) return;
  try {
    found->second();
  } catch (...) {
    // The owner goes on either way, as the exit's run does.
  }
  r.ids.erase(found);
}

void run_exit_cleanups() noexcept {
  Registry& r = registry();
  std::unique_lock lock(r.mutex, std::chrono::seconds(1));
  if (!lock) return;
  for (auto& [id, remove] : r.ids) {
    try {
      remove();
    } catch (...) {
      // The process ends either way; the next removal still gets its turn.
    }
  }
  r.ids.clear();
}

}  // namespace support
