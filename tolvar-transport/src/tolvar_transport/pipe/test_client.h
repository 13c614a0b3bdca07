// Test support (tests only): a plain blocking Unix-socket client that plays the supervisor
// against a real endpoint, and a log capture. Header-only so the library stays free of it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace tolvar_transport::testing {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-ipc.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What a read from the endpoint gave within its time limit.
struct Received {
  std::string bytes;
  bool closed = false;  // the server closed its end (end of stream or reset)
};

class UnixClient {
 public:
  // Connects to `path`; the connection may sit in the listen queue until accepted.
  static std::optional<UnixClient> connect(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return UnixClient(fd);
  }

  UnixClient(UnixClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UnixClient& operator=(UnixClient&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UnixClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("test client send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads until `want` bytes arrived, the server closed, or `limit` passed.
  Received read_for(std::chrono::milliseconds limit, std::size_t want = SIZE_MAX) const {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.bytes.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        received.closed = true;
        break;
      }
      received.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

  // Reads one line (with its newline), waiting at most `limit`; std::nullopt when none came.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto newline = pending_.find('\n'); newline != std::string::npos) {
        std::string line = pending_.substr(0, newline + 1);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto more = read_for(left, 1);
      if (more.bytes.empty()) return std::nullopt;
      pending_ += more.bytes;
    }
  }

  // Bytes read past the last line read_line returned.
  const std::string& pending() const { return pending_; }

  // Stops sending (the server reads the end of the stream) but keeps reading.
  void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }
  // Stops reading: the server's next write fails, while it still sees no end of stream.
  void shutdown_read() const { ::shutdown(fd_, SHUT_RD); }
  int fd() const { return fd_; }

 private:
  explicit UnixClient(int fd) : fd_(fd) {}
  int fd_;
  std::string pending_;
};

// Installs a capture of the events at info and above for the life of the guard.
class ScopedLogCapture : public support::ScopedLogCapture {
 public:
  ScopedLogCapture()
      : support::ScopedLogCapture(support::LogCapture::up_to(support::Level::Info)) {}
};

}  // namespace tolvar_transport::testing
