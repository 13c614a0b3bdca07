// Removals owed when the process ends without unwinding (std::_Exit after its X display was
// lost, when libobs's threads can no longer be joined): the socket file, the private folders
// of the muxer links. The owner of such a file registers how to remove it and keeps the
// registration while the file is its own; dropping the registration forgets the removal.
#pragma once

#include <cstdint>
#include <functional>

namespace support {

class ExitCleanup {
 public:
  // Registers `remove`, which must be safe to run from any thread, also after the owner has
  // removed the file itself (it then finds nothing of its own).
  explicit ExitCleanup(std::function<void()> remove);
  ExitCleanup() = default;
  ExitCleanup(ExitCleanup&& other) noexcept;
  ExitCleanup& operator=(ExitCleanup&& other) noexcept;
  ExitCleanup(const ExitCleanup&) = delete;
  ExitCleanup& operator=(const ExitCleanup&) = delete;
  ~ExitCleanup();

  // Runs the removal now, on the calling thread, and forgets it: the owner's own removal. An
  // exit meanwhile waits for it to finish rather than finding it no longer registered and not
  // yet done (a process ending from another thread while the owner removed its folder left the
  // folder behind). Does nothing when nothing is registered or the exit's run took it.
  void run() noexcept;

 private:
  void forget() noexcept;
  std::uint64_t id_ = 0;  // 0: nothing registered
};

// Runs every registered removal once, in the order of registration, on the calling thread;
// the process is about to end. Waits at most a second for a thread that is registering: a
// thread stopped for good at that moment never holds up the end.
void run_exit_cleanups() noexcept;

}  // namespace support
