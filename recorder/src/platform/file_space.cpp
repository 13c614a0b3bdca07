/*
 * Carries out the full-file-system check: one block of zeros is written into an unnamed temporary
 * file in the target's folder, and only the errno of a failed write decides the answer. A small
 * owning wrapper closes that descriptor on every return path, which also frees the file.
 */
#include "platform/file_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace recorder::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Block size used when fstat fails or reports a size of zero or less.
constexpr blksize_t kFallbackBlock = 4096;

}  // namespace

bool file_system_full(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  // A bare file name has an empty parent path, so the working folder is probed instead.
  if (folder.empty()) folder = ".";
  Fd probe(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (probe.get() < 0) return false;
  struct stat info {};
  const blksize_t block =
      ::fstat(probe.get(), &info) == 0 && info.st_blksize > 0 ? info.st_blksize : kFallbackBlock;
  // A real write, not fallocate: it is what the muxer does, and every file system has it.
  const std::vector<char> zeros(static_cast<std::size_t>(block), 0);
  for (;;) {
    // Any non-negative result, even a short write, counts as room left.
    if (::write(probe.get(), zeros.data(), zeros.size()) >= 0) return false;
    // EINTR repeats the same write; any other errno is full only for ENOSPC or EDQUOT, so an error
    // such as EIO still gives false.
    if (errno != EINTR) return errno == ENOSPC || errno == EDQUOT;
  }
}

}  // namespace recorder::platform
