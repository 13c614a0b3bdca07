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

TEST(ProcessSharedMemory, OnlyTheProcesssOwnSegmentsAreMarkedAttachedOrNot) {
  const Segment attached(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600));
  const Segment detached(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0777));
  ASSERT_GE(attached.id(), 0);
  ASSERT_GE(detached.id(), 0);
  void* address = ::shmat(attached.id(), nullptr, 0);
  ASSERT_NE(address, reinterpret_cast<void*>(-1));
  const auto other_id = segment_of_a_child();
  ASSERT_TRUE(other_id.has_value());
  const Segment others(*other_id);
  ASSERT_TRUE(attached.kept() && detached.kept() && others.kept());

  mark_process_shared_memory_for_removal();

  EXPECT_FALSE(attached.kept());
  EXPECT_FALSE(detached.kept());
  EXPECT_TRUE(others.kept());
  // Marked, the attached one still serves whoever holds it.
  static_cast<char*>(address)[0] = 'x';
  EXPECT_EQ(static_cast<char*>(address)[0], 'x');
  ::shmdt(address);
}

}  // namespace
}  // namespace recorder::platform
