#include "platform/muxer_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace recorder::platform {
namespace {

constexpr std::string_view kFailure = "failed to prepare the muxer's path";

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
  return bases;
}

}  // namespace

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
  for (std::string base : folder_bases()) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = (base == "/" ? std::string() : base) + "/tolvar-muxer-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {  // 0700
      error = errno;
      continue;
    }
    const std::string extension = container_extension(file);
    std::string link_name = "recording$" + extension;
    if (::symlink(target.c_str(), (folder + "/" + link_name).c_str()) != 0) {
      error = errno;
      ::rmdir(folder.c_str());
      continue;
    }
    std::string output_path = folder + "/recording\\$" + extension;
    return MuxerPath(std::move(folder), std::move(link_name), std::move(output_path));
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

MuxerPath::MuxerPath(std::string folder, std::string link_name, std::string output_path)
    : folder_(std::move(folder)),
      link_name_(std::move(link_name)),
      output_path_(std::move(output_path)),
      exit_cleanup_([folder = folder_, link_name = link_name_, output_path = output_path_] {
        remove_private_folder(folder, link_name, output_path);
      }) {}

MuxerPath::MuxerPath(MuxerPath&& other) noexcept
    : folder_(std::exchange(other.folder_, std::string())),
      link_name_(std::move(other.link_name_)),
      output_path_(std::move(other.output_path_)),
      exit_cleanup_(std::move(other.exit_cleanup_)) {}

MuxerPath& MuxerPath::operator=(MuxerPath&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, std::string());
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
  exit_cleanup_ = support::ExitCleanup();
  remove_private_folder(folder_, link_name_, output_path_);
}

std::filesystem::path MuxerPath::link() const {
  return std::filesystem::path(folder_) / link_name_;
}

}  // namespace recorder::platform
