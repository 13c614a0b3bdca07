#include "platform/self.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace recorder::platform {

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::expected<std::filesystem::path, support::Error> current_exe_path() {
  // /proc/self/exe names the image the kernel started, also when argv[0] was relative or
  // the executable was reached through a link.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(support::Error::os(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace recorder::platform
