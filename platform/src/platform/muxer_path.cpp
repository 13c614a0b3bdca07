#include "platform/muxer_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "log.h"

namespace recorder::platform {
namespace {

constexpr std::string_view kFailure = "failed to prepare the muxer's path";
constexpr std::string_view kLogTarget = "tolvar_recorder::platform";
constexpr std::string_view kFolderPrefix = "tolvar-muxer-";
// A folder's name while it is made, before it is locked: one the sweep never takes.
constexpr std::string_view kMakingPrefix = ".tolvar-muxer-making-";

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The muxer picks the container from the name's extension, so the link keeps the file's own
// when it is one the muxer could know (letters and digits); any other would not name a
// container anyway.
std::string container_extension(const std::filesystem::path& file) {
  const std::string extension = file.extension().string();
  if (extension.size() < 2 || extension.size() > 16) return {};
  for (char c : std::string_view(extension).substr(1)) {
    if (!ascii_alnum(c)) return {};
  }
  return extension;
}

// Where the private folder goes: the user's runtime folder, else the temporary one, each
// only when the shell reads its name as it stands.
std::vector<std::string> folder_bases() {
  std::vector<std::string> bases;
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/' && plain_to_the_shell(value)) bases.emplace_back(value);
  }
  bases.emplace_back("/tmp");
  for (std::string& base : bases) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
  }
  return bases;
}

// Renames `from` to `to` unless `to` exists; sets errno (EEXIST when it does) and returns
// false when it is not renamed. A file system without the kernel's no-replace rename (EINVAL)
// gets a look first, then a plain rename, which a folder made at `to` in between would lose to
// (only a folder left empty can be replaced).
bool rename_unless_taken(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// The folder made for a new private folder of `base`, opened and locked; the OS error when
// it cannot be made. It is made and locked under a name the start-up sweep never takes, and
// only then renamed to a name the sweep looks at (the lock stays with the folder): a sweep
// that starts meanwhile finds only locked folders of live recorders, so each folder it takes
// is one a recorder really left. The final name keeps the made one's unique part; when a
// folder already has that name (one a killed recorder left), another is made.
std::expected<std::pair<std::string, support::UniqueFd>, int> locked_folder(
    const std::string& base) {
  constexpr int kAttempts = 8;
  int error = EEXIST;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string made = base + "/" + std::string(kMakingPrefix) + "XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) return std::unexpected(errno);  // 0700
    support::UniqueFd lock(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      error = errno;
      ::rmdir(made.c_str());
      continue;
    }
    std::string folder = base + "/" + std::string(kFolderPrefix) + made.substr(made.size() - 6);
    if (rename_unless_taken(made, folder)) return std::pair(std::move(folder), std::move(lock));
    error = errno;
    ::rmdir(made.c_str());
    if (error != EEXIST) return std::unexpected(error);
  }
  return std::unexpected(error);
}

// The names in the folder `fd` (but "." and ".."), those that start with `prefix`.
std::vector<std::string> names_in(int fd, std::string_view prefix = {}) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(fd));
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Removes everything in the folder `fd`, without following a link.
void remove_contents(int fd) {
  for (const std::string& name : names_in(fd)) {
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR) continue;
    const support::UniqueFd inner(
        ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid()) continue;
    remove_contents(inner.get());
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

// Removes the private folder `name` in the folder `parent` when it is a folder of this user's
// that no live recorder holds locked; whether it did.
bool remove_if_left(int parent, const char* name) {
  const support::UniqueFd folder(
      ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 || opened.st_uid != ::geteuid()) {
    return false;
  }
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a live recorder's
  // Still the entry that was opened, not one put in its place since.
  struct stat named {};
  if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return false;
  }
  remove_contents(folder.get());
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

std::vector<std::filesystem::path> remove_stale_muxer_folders() {
  std::vector<std::filesystem::path> removed;
  std::string base;
  for (const std::string& candidate : folder_bases()) {
    const std::string path = candidate.empty() ? "/" : candidate;
    if (::access(path.c_str(), W_OK | X_OK) == 0) {
      base = path;
      break;
    }
  }
  if (base.empty()) return removed;
  const support::UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return removed;
  for (const std::string& name : names_in(parent.get(), kFolderPrefix)) {
    if (!remove_if_left(parent.get(), name.c_str())) continue;
    removed.push_back(std::filesystem::path(base) / name);
    support::log_event(support::Level::Warn, kLogTarget,
                       "removed a private muxer folder that no recorder uses",
                       {{"path", removed.back().string()}});
  }
  return removed;
}

bool plain_to_the_shell(std::string_view text) {
  for (char c : text) {
    if (!ascii_alnum(c) && std::string_view("/._-+,:@%=").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::expected<MuxerPath, support::Error> MuxerPath::create(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::absolute(file, ec);
  if (ec) return std::unexpected(support::Error::os(ec.value()).context(std::string(kFailure)));
  int error = 0;
  for (const std::string& base : folder_bases()) {
    auto made = locked_folder(base);
    if (!made) {
      error = made.error();
      continue;
    }
    auto& [folder, lock] = *made;
    const std::string extension = container_extension(file);
    std::string link_name = "recording$" + extension;
    if (::symlink(target.c_str(), (folder + "/" + link_name).c_str()) != 0) {
      error = errno;
      ::rmdir(folder.c_str());
      continue;
    }
    std::string output_path = folder + "/recording\\$" + extension;
    return MuxerPath(std::move(folder), std::move(lock), std::move(link_name),
                     std::move(output_path));
  }
  return std::unexpected(support::Error::os(error).context(std::string(kFailure)));
}

namespace {

void remove_private_folder(const std::string& folder, const std::string& link_name,
                           const std::string& output_path) noexcept {
  ::unlink((std::filesystem::path(folder) / link_name).c_str());
  ::unlink(output_path.c_str());  // libobs removes its own file; a start cut short may not
  ::rmdir(folder.c_str());
}

}  // namespace

MuxerPath::MuxerPath(std::string folder, support::UniqueFd lock, std::string link_name,
                     std::string output_path)
    : folder_(std::move(folder)),
      lock_(std::move(lock)),
      link_name_(std::move(link_name)),
      output_path_(std::move(output_path)),
      exit_cleanup_([folder = folder_, link_name = link_name_, output_path = output_path_] {
        remove_private_folder(folder, link_name, output_path);
      }) {}

MuxerPath::MuxerPath(MuxerPath&& other) noexcept
    : folder_(std::exchange(other.folder_, std::string())),
      lock_(std::move(other.lock_)),
      link_name_(std::move(other.link_name_)),
      output_path_(std::move(other.output_path_)),
      exit_cleanup_(std::move(other.exit_cleanup_)) {}

MuxerPath& MuxerPath::operator=(MuxerPath&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, std::string());
    lock_ = std::move(other.lock_);
    link_name_ = std::move(other.link_name_);
    output_path_ = std::move(other.output_path_);
    exit_cleanup_ = std::move(other.exit_cleanup_);
  }
  return *this;
}

MuxerPath::~MuxerPath() {
  remove();
}

void MuxerPath::remove() noexcept {
  if (folder_.empty()) return;
  exit_cleanup_.run();  // remove_private_folder, as the exit would
  lock_.reset();
}

std::filesystem::path MuxerPath::link() const {
  return std::filesystem::path(folder_) / link_name_;
}

}  // namespace recorder::platform
