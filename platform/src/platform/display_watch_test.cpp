#include "platform/display_watch.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace recorder::platform {
namespace {

// A segment of 4 KiB; removed at the end of the test whatever it found.
class Segment {
 public:
  explicit Segment(int id) : id_(id) {}
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() { ::shmctl(id_, IPC_RMID, nullptr); }
  int id() const { return id_; }
  // Whether it is still there and not marked for removal.
  bool kept() const {
    shmid_ds status{};
    return ::shmctl(id_, IPC_STAT, &status) == 0 && (status.shm_perm.mode & SHM_DEST) == 0;
  }

 private:
  int id_;
};

// A segment that another process created and left, as a recorder that ended before this one
// would have.
std::optional<int> segment_of_a_child() {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    [[maybe_unused]] const ssize_t n = ::write(ends[1], &id, sizeof(id));
    ::_exit(0);
  }
  ::close(ends[1]);
  int id = -1;
  const bool read = ::read(ends[0], &id, sizeof(id)) == sizeof(id);
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  if (!read || id < 0) return std::nullopt;
  return id;
}

// The process's shmat marks its own segments as it attaches them (shared_memory.h): what is left
// to the display-loss ending are the ones created and not attached yet, whatever mode they asked
// (a segment no process attaches goes at once when marked).
TEST(ProcessSharedMemory, OnlyTheProcesssOwnSegmentsAreMarked) {
  const Segment owners(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600));
  const Segment asked_open(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0777));
  ASSERT_GE(owners.id(), 0);
  ASSERT_GE(asked_open.id(), 0);
  const auto other_id = segment_of_a_child();
  ASSERT_TRUE(other_id.has_value());
  const Segment others(*other_id);
  ASSERT_TRUE(owners.kept() && asked_open.kept() && others.kept());

  mark_process_shared_memory_for_removal();

  EXPECT_FALSE(owners.kept());
  EXPECT_FALSE(asked_open.kept());
  EXPECT_TRUE(others.kept());
}

}  // namespace
}  // namespace recorder::platform
