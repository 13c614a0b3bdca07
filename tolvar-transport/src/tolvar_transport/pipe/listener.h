// The endpoint: a Unix domain stream socket that only the current user can reach, handing out
// one connected client at a time, each split into a line reader and a writer.
//
// Everything here runs on the thread that drives the Asio io_context (the main thread); no
// other thread may touch a listener, reader or writer.
#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/exit_cleanup.h"
#include "tolvar_transport/pipe/io_error.h"

namespace tolvar_transport {

using LocalSocket = asio::local::stream_protocol::socket;

// The socket path a pipe name stands for: the Windows form `\\.\pipe\NAME` is the socket NAME
// in $XDG_RUNTIME_DIR (/tmp when unset or empty); any other name is the path as given.
std::filesystem::path endpoint_path(std::string_view pipe_name);
// The socket's name within a pipe name: NAME for `\\.\pipe\NAME`, else the whole name.
std::string_view endpoint_name(std::string_view pipe_name);

// The uid of the process at the other end of a connected Unix socket, from SO_PEERCRED.
std::expected<uid_t, IoError> peer_uid(int socket_fd);

// A line read from a connection: the line without its newline (and one carriage return
// before it), std::nullopt at the end of the stream, or the error.
using LineResult = std::expected<std::optional<std::string>, IoError>;

// The reading half of a connection. Bytes read past the end of a line stay buffered for the
// next line. Lines have no length limit.
class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<LocalSocket> socket) : socket_(std::move(socket)) {}

  // The next line if one can be had without waiting, else std::nullopt. Never blocks: it
  // reads only what the socket already holds. A line that is not UTF-8 is an InvalidData
  // error (the line's bytes are consumed). After the end of the stream, a last line without
  // a newline is still returned; then the end of the stream, for good.
  std::optional<LineResult> poll_line();

  // Waits for the next line.
  asio::awaitable<LineResult> read_line();

  // Completes (with `token`, as Asio's async_wait does) once the socket has bytes or the end
  // of the stream to read. Reads nothing, so abandoning the wait loses nothing. A handler may
  // run after the reader is gone (with operation_aborted): it must not refer to the reader.
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return socket_->async_wait(asio::socket_base::wait_read, std::forward<Token>(token));
  }

 private:
  std::optional<LineResult> take_buffered_line();

  std::shared_ptr<LocalSocket> socket_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
  bool end_of_stream_ = false;
};

// The writing half of a connection. Each write completes whole before the caller can do
// anything else with the connection, so lines never interleave. A peer that went away is a
// write error, never SIGPIPE (Asio sends with MSG_NOSIGNAL).
class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<LocalSocket> socket) : socket_(std::move(socket)) {}

  // Writes every byte, continuing after partial writes.
  asio::awaitable<std::expected<void, IoError>> write_all(std::string bytes);

  // Writes are not buffered in the process, so this only marks the place where buffered
  // output would be pushed out before a connection is dropped.
  std::expected<void, IoError> flush() { return {}; }

 private:
  std::shared_ptr<LocalSocket> socket_;
};

// One connected client. The socket closes when both halves are gone.
struct PipeConnection {
  PipeReader reader;
  PipeWriter writer;
};

PipeConnection split_connection(LocalSocket socket);

// The bound endpoint. Owned by the serve loop for the life of `serve`. Binding refuses an
// existing path, so a second instance with the same name fails at bind time; the one path it
// removes (with a WARN) is a socket that refuses connections, left by an instance that died.
// The path appears only once the socket listens: a client that connects the moment the file
// exists is queued, never refused.
// Dropping the listener closes the socket and removes the socket file it made.
class NamedPipeListener {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Binds the socket for `pipe_name` (see endpoint_path) with mode 0600. The socket listens
  // under a private name ".tolvar-bind-PID-N" in the same folder until it is linked to the
  // path; a process killed in between leaves that name, which the next bind in the folder
  // removes once that process is gone. Needs /proc (the private name is bound through it).
  static std::expected<NamedPipeListener, IoError> bind(const asio::any_io_executor& executor,
                                                        std::string_view pipe_name);

  // Waits for the next client of our own user. A peer of another uid is closed at once with
  // no bytes written and the wait goes on. A failure leaves the listener exhausted: accepting
  // again is a programming error (std::logic_error).
  asio::awaitable<std::expected<PipeConnection, IoError>> accept();

  // As accept(), but gives up at `deadline` (std::nullopt result). A client already waiting
  // when the deadline passes is still taken.
  asio::awaitable<std::expected<std::optional<PipeConnection>, IoError>> accept_until(
      std::optional<Deadline> deadline);

  const std::filesystem::path& path() const { return file_.path(); }

 private:
  // Removes the socket file on drop, but only while the path still names the very socket we
  // bound: a file someone put there since is not ours to delete.
  class SocketFile {
   public:
    SocketFile() = default;
    SocketFile(std::filesystem::path path, dev_t device, ino_t inode);
    SocketFile(SocketFile&& other) noexcept;
    SocketFile& operator=(SocketFile&& other) noexcept;
    ~SocketFile();
    const std::filesystem::path& path() const { return path_; }

   private:
    void remove();
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool owned_ = false;
    // The same removal for a process that ends without dropping the listener.
    support::ExitCleanup exit_cleanup_;
  };

  // The socket's name until it is linked to its path, removed when this goes.
  class PrivateName {
   public:
    // Binds `acceptor` under a new private name in the folder `dir_fd` (not owned; it must
    // outlive this). Fails as bind(2) does.
    static std::expected<PrivateName, IoError> bind(
        asio::local::stream_protocol::acceptor& acceptor, int dir_fd);
    PrivateName(PrivateName&& other) noexcept;
    PrivateName& operator=(PrivateName&&) = delete;
    ~PrivateName();
    int dir_fd() const { return dir_fd_; }
    const std::string& name() const { return name_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

   private:
    PrivateName(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
    int dir_fd_;  // not owned; -1 once moved from
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
  };

  // Links the listening socket `bound` to `path` (in the same folder). A path taken is
  // EADDRINUSE; a stale socket there is removed first (WARN).
  static std::expected<void, IoError> link_into_place(const PrivateName& bound,
                                                      const std::filesystem::path& path);

  NamedPipeListener(SocketFile file, asio::local::stream_protocol::acceptor acceptor)
      : file_(std::move(file)), acceptor_(std::move(acceptor)) {}

  // One non-blocking accept: a connection, std::nullopt when none is waiting, or the error.
  std::expected<std::optional<LocalSocket>, IoError> try_accept();

  // Declared before the acceptor, so the socket closes before its file is removed.
  SocketFile file_;
  asio::local::stream_protocol::acceptor acceptor_;
  bool exhausted_ = false;
};

}  // namespace tolvar_transport
