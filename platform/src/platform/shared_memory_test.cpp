// The process's shmget and shmat, called the way a library of the process calls them: through
// the process's global scope (dlsym), where the executable's exported definitions must come
// before the C library's.
#include "platform/shared_memory.h"

#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace recorder::platform {
namespace {

using Shmget = int (*)(key_t, size_t, int);
using Shmat = void* (*)(int, const void*, int);

void* const kFailed = reinterpret_cast<void*>(-1);

Shmget library_shmget() {
  return reinterpret_cast<Shmget>(::dlsym(RTLD_DEFAULT, "shmget"));
}
Shmat library_shmat() {
  return reinterpret_cast<Shmat>(::dlsym(RTLD_DEFAULT, "shmat"));
}

// The segment's status, or none once it is gone.
std::optional<shmid_ds> status_of(int id) {
  shmid_ds status{};
  if (::shmctl(id, IPC_STAT, &status) != 0) return std::nullopt;
  return status;
}

bool marked(int id) {
  const auto status = status_of(id);
  return status && (status->shm_perm.mode & SHM_DEST) != 0;
}

// A segment id, removed at the end of the test whatever it found.
class Segment {
 public:
  explicit Segment(int id) : id_(id) {}
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
  }
  int id() const { return id_; }

 private:
  int id_;
};

// What a child process wrote to the pipe before it ended, and how it ended.
struct ChildEnd {
  int value = -1;
  int status = 0;
};

// Runs `body` in a child process, which writes one int to the pipe it is given and ends as
// `body` ends it (an ordinary return exits with 0).
template <typename Body>
std::optional<ChildEnd> in_a_child(Body body) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(ends[0]);
    body(ends[1]);
    ::_exit(0);
  }
  ::close(ends[1]);
  ChildEnd end;
  const bool read = ::read(ends[0], &end.value, sizeof(end.value)) == sizeof(end.value);
  ::close(ends[0]);
  ::waitpid(child, &end.status, 0);
  if (!read) return std::nullopt;
  return end;
}

void send(int fd, int value) {
  [[maybe_unused]] const ssize_t n = ::write(fd, &value, sizeof(value));
}

TEST(ProcessSharedMemory, ASegmentTheProcessCreatesIsItsOwnersAloneWhateverModeItAsks) {
  const Shmget get = library_shmget();
  ASSERT_NE(get, nullptr);
  for (const int asked : {0777, 0666, 0644, 0640, 0606, 0600, 0700, 0400}) {
    const Segment segment(get(IPC_PRIVATE, 4096, IPC_CREAT | asked));
    ASSERT_GE(segment.id(), 0) << std::oct << asked;
    const auto status = status_of(segment.id());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->shm_perm.mode & 0777, asked & 0700) << std::oct << asked;
  }
}

TEST(ProcessSharedMemory, AnotherUserCannotAttachASegmentAskedOpenToAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const Segment segment(library_shmget()(IPC_PRIVATE, 4096, IPC_CREAT | 0777));
  ASSERT_GE(segment.id(), 0);
  void* mine = library_shmat()(segment.id(), nullptr, 0);
  ASSERT_NE(mine, kFailed);
  const auto end = in_a_child([id = segment.id()](int out) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      send(out, -1);
      return;
    }
    send(out, ::shmat(id, nullptr, SHM_RDONLY) == kFailed ? errno : 0);
  });
  ::shmdt(mine);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->value, EACCES);
}

TEST(ProcessSharedMemory, AttachingAnOwnSegmentMarksItAndItServesUntilItsLastAttachmentGoes) {
  const Segment segment(library_shmget()(IPC_PRIVATE, 4096, IPC_CREAT | 0600));
  ASSERT_GE(segment.id(), 0);
  EXPECT_FALSE(marked(segment.id()));
  auto* mine = static_cast<char*>(library_shmat()(segment.id(), nullptr, 0));
  ASSERT_NE(mine, kFailed);
  EXPECT_TRUE(marked(segment.id()));
  mine[0] = 'x';
  // Another process attaches it after the mark, as the X server does, and sees the same bytes.
  const auto end = in_a_child([id = segment.id()](int out) {
    const auto* theirs = static_cast<const char*>(::shmat(id, nullptr, SHM_RDONLY));
    send(out, theirs == kFailed ? -errno : theirs[0]);
  });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->value, 'x');
  ::shmdt(mine);
  EXPECT_FALSE(status_of(segment.id()).has_value());
}

TEST(ProcessSharedMemory, AnotherProcesssSegmentIsNotMarkedWhenThisOneAttachesIt) {
  const auto made =
      in_a_child([](int out) { send(out, ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)); });
  ASSERT_TRUE(made.has_value());
  const Segment theirs(made->value);
  ASSERT_GE(theirs.id(), 0);
  void* attached = library_shmat()(theirs.id(), nullptr, 0);
  ASSERT_NE(attached, kFailed);
  EXPECT_FALSE(marked(theirs.id()));
  ::shmdt(attached);
  EXPECT_TRUE(status_of(theirs.id()).has_value());
}

// Each way a process may end without unwinding: a segment it created and attached goes with it.
TEST(ProcessSharedMemory, AProcessLeavesNoSegmentItAttachedHoweverItEnds) {
  const Shmget get = library_shmget();
  const Shmat attach = library_shmat();
  struct Case {
    const char* ending;
    void (*end)();
  };
  for (const Case& c : {Case{"std::_Exit", [] { std::_Exit(3); }},
                        Case{"SIGKILL", [] { ::raise(SIGKILL); }}, Case{"abort", [] {
                                                                          ::signal(SIGABRT,
                                                                                   SIG_DFL);
                                                                          std::abort();
                                                                        }}}) {
    SCOPED_TRACE(c.ending);
    const auto end = in_a_child([&](int out) {
      const int id = get(IPC_PRIVATE, 1 << 20, IPC_CREAT | 0600);
      if (id < 0 || attach(id, nullptr, 0) == kFailed) {
        ::shmctl(id, IPC_RMID, nullptr);
        send(out, -1);
        return;
      }
      send(out, id);
      c.end();
    });
    ASSERT_TRUE(end.has_value());
    const Segment left(end->value);
    ASSERT_GE(left.id(), 0);
    EXPECT_FALSE(WIFEXITED(end->status) && WEXITSTATUS(end->status) == 0);
    EXPECT_FALSE(status_of(left.id()).has_value());
  }
}

}  // namespace
}  // namespace recorder::platform
