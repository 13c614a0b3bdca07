// See shared_memory.h. The C library's declarations are the ones these define, so the libraries
// that import them bind to these; no other code of the layer is needed here, so that a test
// binary of a lower layer can link this alone.
#include "platform/shared_memory.h"

#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

using Shmget = int (*)(key_t, size_t, int);
using Shmat = void* (*)(int, const void*, int);

// The C library's call of that name, found past the executable; null only in a process
// without one.
template <typename Call>
Call next_definition(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

// Marks the segment `id` for removal when this process created it and it is not marked yet.
void mark_own_segment(int id) {
  shmid_ds status{};
  if (::shmctl(id, IPC_STAT, &status) != 0) return;
  if (status.shm_cpid != ::getpid() || (status.shm_perm.mode & SHM_DEST) != 0) return;
  ::shmctl(id, IPC_RMID, nullptr);
}

}  // namespace

extern "C" int shmget(key_t key, size_t size, int flags) noexcept {
  static const Shmget next = next_definition<Shmget>("shmget");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  // The mode bits count only where the call creates the segment; for one that exists they are
  // the access asked for, which the owner's bits grant the owner as before.
  if ((flags & IPC_CREAT) != 0) {
    flags &= ~(S_IRWXG | S_IRWXO);
  }
  return next(key, size, flags);
}

extern "C" void* shmat(int id, const void* address, int flags) noexcept {
  static const Shmat next = next_definition<Shmat>("shmat");
  if (next == nullptr) {
    errno = ENOSYS;
    return reinterpret_cast<void*>(-1);
  }
  void* attached = next(id, address, flags);
  if (attached == reinterpret_cast<void*>(-1)) return attached;
  const int saved = errno;
  mark_own_segment(id);
  errno = saved;
  return attached;
}
