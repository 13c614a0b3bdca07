#include "platform/file_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "support/unique_fd.h"

namespace recorder::platform {
namespace {

constexpr blksize_t kFallbackBlock = 4096;

}  // namespace

bool file_system_full(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  if (folder.empty()) folder = ".";
  support::UniqueFd probe(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!probe.valid()) return false;
  struct stat info {};
  const blksize_t block =
      ::fstat(probe.get(), &info) == 0 && info.st_blksize > 0 ? info.st_blksize : kFallbackBlock;
  // A real write, not fallocate: it is what the muxer does, and every file system has it.
  const std::vector<char> zeros(static_cast<std::size_t>(block), 0);
  for (;;) {
    if (::write(probe.get(), zeros.data(), zeros.size()) >= 0) return false;
    if (errno != EINTR) return errno == ENOSPC || errno == EDQUOT;
  }
}

namespace {

// Where writing `file` creates a file: `file` itself, or the end of the chain of symbolic
// links at it (as open(2) follows them; at most 40 links, the kernel's own limit).
std::filesystem::path written_path(const std::filesystem::path& file) {
  std::filesystem::path path = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

}  // namespace

std::expected<void, support::Error> check_can_write(const std::filesystem::path& file) {
  static std::atomic<std::uint64_t> next{1};
  // A dangling link makes the muxer create the file it names, in that file's folder.
  auto folder = written_path(file).parent_path();
  if (folder.empty()) folder = ".";
  for (;;) {
    const auto probe = folder / (".tolvar-write-check-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(next++));
    support::UniqueFd fd(
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno == EEXIST) continue;
    if (!fd.valid()) return std::unexpected(support::Error::os(errno));
    fd.reset();
    ::unlink(probe.c_str());
    break;
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  if (S_ISDIR(info.st_mode)) return std::unexpected(support::Error::os(EISDIR));
  if (::access(file.c_str(), W_OK) != 0) return std::unexpected(support::Error::os(errno));
  return {};
}

FilePresence file_presence(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return FilePresence::Missing;
  return info.st_size == 0 ? FilePresence::Empty : FilePresence::Present;
}

}  // namespace recorder::platform
