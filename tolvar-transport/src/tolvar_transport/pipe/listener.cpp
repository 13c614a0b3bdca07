#include "tolvar_transport/pipe/listener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "log.h"
#include "support/unique_fd.h"
#include "tolvar_transport/pipe/utf8.h"

namespace tolvar_transport {
namespace {

constexpr std::string_view kLogTarget = "tolvar_transport::pipe::listener";
constexpr std::string_view kWindowsPipePrefix = R"(\\.\pipe\)";
constexpr std::size_t kReadChunk = 8192;
// Mirrors the endpoint's single waiting instance: while a session runs, the next client
// can connect and wait in the kernel's queue without bytes until the serve loop accepts.
constexpr int kBacklog = 1;

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Asio makes its sockets inheritable. The muxer process libobs starts would keep the
// listening socket and a client's connection open after we are gone (a held muxer: for
// good), so the client would never see its connection end. The recording core marks every
// descriptor close-on-exec before it starts an output, but a connection accepted on this
// thread between that marking and the muxer's start would still slip through.
void keep_from_children(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Errors that concern one half-made connection, not the listener: the next accept may work.
bool transient_accept_error(const std::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == std::error_code(EPROTO, std::system_category());
}

bool admit_peer(LocalSocket& socket) {
  const auto uid = peer_uid(socket.native_handle());
  if (uid && *uid == geteuid()) {
    return true;
  }
  if (uid) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "rejected connection: peer runs as another user", {{"peer_uid", *uid}});
  } else {
    support::log_event(support::Level::Warn, kLogTarget,
                       "rejected connection: peer credentials unavailable",
                       {{"error", uid.error().message()}});
  }
  std::error_code ignored;
  socket.close(ignored);
  return false;
}

// What a path that refused our bind holds.
enum class Occupant { Live, Stale, Other };

// A socket whose connect is refused has no process listening on it: an instance that died
// without removing it. Anything else is left alone: a listening instance (whose accept
// queue may be full, EAGAIN), a socket we may not connect to, and what is not a socket.
Occupant occupant_of(const std::filesystem::path& path, struct stat& status) {
  if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return Occupant::Other;
  }
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return Occupant::Other;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const bool refused =
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
      errno == ECONNREFUSED;
  return refused ? Occupant::Stale : Occupant::Live;
}

// Removes `path` when it still is the stale socket `status` describes (another instance may
// have replaced it since); true when the path is free to bind now.
bool remove_stale_socket(const std::filesystem::path& path, const struct stat& status) {
  struct stat now {};
  if (lstat(path.c_str(), &now) != 0) {
    return errno == ENOENT;
  }
  if (now.st_dev != status.st_dev || now.st_ino != status.st_ino || unlink(path.c_str()) != 0) {
    return false;
  }
  support::log_event(support::Level::Warn, kLogTarget,
                     "removed a stale socket file that no instance listens on",
                     {{"path", path.string()}});
  return true;
}

}  // namespace

std::string_view endpoint_name(std::string_view pipe_name) {
  if (pipe_name.starts_with(kWindowsPipePrefix)) pipe_name.remove_prefix(kWindowsPipePrefix.size());
  return pipe_name;
}

std::filesystem::path endpoint_path(std::string_view pipe_name) {
  if (!pipe_name.starts_with(kWindowsPipePrefix)) {
    return std::filesystem::path(pipe_name);
  }
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir = runtime_dir && *runtime_dir ? runtime_dir : "/tmp";
  return dir / endpoint_name(pipe_name);
}

std::expected<uid_t, IoError> peer_uid(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(IoError::from_os(errno));
  }
  return credentials.uid;
}

// ---- PipeReader ----

std::optional<LineResult> PipeReader::take_buffered_line() {
  std::string line;
  const auto newline = buffer_.find('\n', scanned_);
  if (newline != std::string::npos) {
    line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    scanned_ = 0;
    // Only a carriage return that stands before a newline belongs to the line ending.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
  } else {
    scanned_ = buffer_.size();
    if (!end_of_stream_) {
      return std::nullopt;
    }
    if (buffer_.empty()) {
      return LineResult(std::nullopt);
    }
    line = std::move(buffer_);
    buffer_.clear();
    scanned_ = 0;
  }
  if (!is_utf8(line)) {
    return LineResult(std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8")));
  }
  return LineResult(std::move(line));
}

std::optional<LineResult> PipeReader::poll_line() {
  for (;;) {
    if (auto line = take_buffered_line()) {
      return line;
    }
    char chunk[kReadChunk];
    std::error_code ec;
    const std::size_t count = socket_->read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::eof) {
      end_of_stream_ = true;
    } else if (would_block(ec)) {
      return std::nullopt;
    } else if (ec) {
      return LineResult(std::unexpected(IoError::from_error_code(ec)));
    } else {
      buffer_.append(chunk, count);
    }
  }
}

asio::awaitable<LineResult> PipeReader::read_line() {
  for (;;) {
    if (auto line = poll_line()) {
      co_return std::move(*line);
    }
    std::error_code ec;
    co_await socket_->async_wait(asio::socket_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return std::unexpected(IoError::from_error_code(ec));
    }
  }
}

// ---- PipeWriter ----

asio::awaitable<std::expected<void, IoError>> PipeWriter::write_all(std::string bytes) {
  std::error_code ec;
  const std::size_t written = co_await asio::async_write(
      *socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(IoError::from_error_code(ec));
  }
  if (written != bytes.size()) {
    co_return std::unexpected(IoError::write_zero());
  }
  co_return std::expected<void, IoError>{};
}

PipeConnection split_connection(LocalSocket socket) {
  // Reads are polled without waiting (see PipeReader::poll_line); Asio's asynchronous
  // operations work the same on a non-blocking socket.
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  auto shared = std::make_shared<LocalSocket>(std::move(socket));
  return PipeConnection{PipeReader(shared), PipeWriter(shared)};
}

// ---- NamedPipeListener ----

namespace {

void remove_socket_file(const std::filesystem::path& path, dev_t device, ino_t inode) {
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == device &&
      status.st_ino == inode) {
    unlink(path.c_str());
  }
}

// The name a socket listens under before it is linked to its path: ".tolvar-bind-PID-N" in
// the path's folder (the same file system, which link(2) needs).
constexpr std::string_view kPrivatePrefix = ".tolvar-bind-";

// Private names that an instance killed between its bind and its link (microseconds) left
// behind: our user's sockets whose process is gone. A live process's name is kept, also a
// process that took over a dead one's pid: it is cleaned once that one ends too.
void remove_left_private_names(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrivatePrefix)) continue;
    const pid_t pid = std::atoi(name.c_str() + kPrivatePrefix.size());
    struct stat status {};
    if (pid <= 0 || lstat(it->path().c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_uid != geteuid() || ::kill(pid, 0) == 0 || errno != ESRCH) {
      continue;
    }
    unlink(it->path().c_str());
  }
}

}  // namespace

std::expected<NamedPipeListener::PrivateName, IoError> NamedPipeListener::PrivateName::bind(
    asio::local::stream_protocol::acceptor& acceptor, int dir_fd) {
  static std::atomic<unsigned> next{0};
  std::string name = std::string(kPrivatePrefix) + std::to_string(::getpid()) + "-" +
                     std::to_string(next.fetch_add(1));
  // Through the folder's descriptor: sun_path holds 108 bytes, and a private name longer than
  // the socket path's own last part would not fit beside it where the path itself just does.
  const std::string through_fd = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  std::error_code ec;
  acceptor.bind(asio::local::stream_protocol::endpoint(through_fd), ec);
  if (ec) {
    return std::unexpected(IoError::from_error_code(ec));
  }
  PrivateName bound(dir_fd, std::move(name));
  struct stat status {};
  if (fstatat(dir_fd, bound.name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::from_os(errno));
  }
  bound.device_ = status.st_dev;
  bound.inode_ = status.st_ino;
  return bound;
}

NamedPipeListener::PrivateName::PrivateName(PrivateName&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      name_(std::move(other.name_)),
      device_(other.device_),
      inode_(other.inode_) {}

NamedPipeListener::PrivateName::~PrivateName() {
  if (dir_fd_ >= 0) {
    unlinkat(dir_fd_, name_.c_str(), 0);
  }
}

std::expected<void, IoError> NamedPipeListener::link_into_place(const PrivateName& bound,
                                                                const std::filesystem::path& path) {
  // link(2) fails with EEXIST when anything exists at the path: the first instance wins. A
  // socket file left by an instance that died (a crash, SIGKILL) is the one exception.
  const std::string name = path.filename().string();
  const auto link = [&] {
    return linkat(bound.dir_fd(), bound.name().c_str(), bound.dir_fd(), name.c_str(), 0) == 0
               ? 0
               : errno;
  };
  int error = link();
  struct stat occupied {};
  if (error == EEXIST && occupant_of(path, occupied) == Occupant::Stale &&
      remove_stale_socket(path, occupied)) {
    error = link();
  }
  if (error == 0) {
    return {};
  }
  // Callers know a taken path by bind(2)'s code, which this endpoint has always reported.
  return std::unexpected(IoError::from_os(error == EEXIST ? EADDRINUSE : error));
}

NamedPipeListener::SocketFile::SocketFile(std::filesystem::path path, dev_t device, ino_t inode)
    : path_(std::move(path)),
      device_(device),
      inode_(inode),
      owned_(true),
      exit_cleanup_([path = path_, device, inode] { remove_socket_file(path, device, inode); }) {}

NamedPipeListener::SocketFile::SocketFile(SocketFile&& other) noexcept
    : path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      owned_(std::exchange(other.owned_, false)),
      exit_cleanup_(std::move(other.exit_cleanup_)) {}

NamedPipeListener::SocketFile& NamedPipeListener::SocketFile::operator=(
    SocketFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    owned_ = std::exchange(other.owned_, false);
    exit_cleanup_ = std::move(other.exit_cleanup_);
  }
  return *this;
}

NamedPipeListener::SocketFile::~SocketFile() {
  remove();
}

void NamedPipeListener::SocketFile::remove() {
  if (!std::exchange(owned_, false)) {
    return;
  }
  exit_cleanup_.run();  // remove_socket_file, as the exit would
}

std::expected<NamedPipeListener, IoError> NamedPipeListener::bind(
    const asio::any_io_executor& executor, std::string_view pipe_name) {
  const std::filesystem::path path = endpoint_path(pipe_name);
  if (path.native().empty() || path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(IoError::from_os(ENAMETOOLONG));
  }
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  support::UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    return std::unexpected(IoError::from_os(errno));
  }
  remove_left_private_names(dir);
  asio::local::stream_protocol::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (ec) {
    return std::unexpected(IoError::from_error_code(ec));
  }
  keep_from_children(acceptor.native_handle());
  // bind() gives the socket file the socket's own mode less the umask. Narrowing the socket
  // first means the file never exists with a wider mode, without touching the process-wide
  // umask while other threads run.
  if (fchmod(acceptor.native_handle(), S_IRUSR | S_IWUSR) != 0) {
    return std::unexpected(IoError::from_os(errno));
  }
  // A socket file refuses connections from its bind until its listen: a client that connects
  // as soon as the file exists was refused about once in ten starts at load 40. So the socket
  // listens under a private name first and is linked to its path only then.
  auto bound = PrivateName::bind(acceptor, dir_fd.get());
  if (!bound) {
    return std::unexpected(std::move(bound.error()));
  }
  acceptor.listen(kBacklog, ec);
  if (!ec) {
    acceptor.non_blocking(true, ec);
  }
  if (ec) {
    return std::unexpected(IoError::from_error_code(ec));
  }
  if (auto linked = link_into_place(*bound, path); !linked) {
    return std::unexpected(std::move(linked.error()));
  }
  return NamedPipeListener(SocketFile(path, bound->device(), bound->inode()), std::move(acceptor));
}

std::expected<std::optional<LocalSocket>, IoError> NamedPipeListener::try_accept() {
  for (;;) {
    LocalSocket socket(acceptor_.get_executor());
    std::error_code ec;
    acceptor_.accept(socket, ec);
    if (!ec) {
      keep_from_children(socket.native_handle());
      return std::optional<LocalSocket>(std::move(socket));
    }
    if (would_block(ec)) {
      return std::optional<LocalSocket>();
    }
    if (!transient_accept_error(ec)) {
      return std::unexpected(IoError::from_error_code(ec));
    }
  }
}

asio::awaitable<std::expected<PipeConnection, IoError>> NamedPipeListener::accept() {
  auto connection = co_await accept_until(std::nullopt);
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()));
  }
  co_return std::move(**connection);
}

asio::awaitable<std::expected<std::optional<PipeConnection>, IoError>>
NamedPipeListener::accept_until(std::optional<Deadline> deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (exhausted_) {
    throw std::logic_error("NamedPipeListener::accept called after listener exhausted");
  }
  for (;;) {
    // Taking a waiting client comes before looking at the deadline, so a client that is
    // ready when the deadline passes is still served.
    auto taken = try_accept();
    if (!taken) {
      exhausted_ = true;
      co_return std::unexpected(std::move(taken.error()));
    }
    if (*taken) {
      if (admit_peer(**taken)) {
        co_return split_connection(std::move(**taken));
      }
      continue;
    }
    std::error_code wait_error;
    auto readable = acceptor_.async_wait(asio::socket_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, wait_error));
    if (!deadline) {
      co_await std::move(readable);
      continue;
    }
    if (std::chrono::steady_clock::now() >= *deadline) {
      co_return std::nullopt;
    }
    asio::steady_timer timer(acceptor_.get_executor(), *deadline);
    std::error_code timer_error;
    co_await (std::move(readable) ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  }
}

}  // namespace tolvar_transport
