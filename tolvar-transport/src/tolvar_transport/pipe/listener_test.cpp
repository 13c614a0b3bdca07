/*
 * Tests the Unix socket endpoint: mapping pipe names to paths, binding with mode 0600 through a
 * private name, taking over only stale sockets, refusing occupied paths, accept order and
 * deadlines, the reader's line framing, writer errors, and turning away peers of another uid. Each
 * ListenerTest owns an io_context and a temporary folder, and run_on drives one coroutine on that
 * context to completion, so every listener, reader and writer call stays on the test thread.
 * Clients connect through UnixClient or raw sockets, sometimes from threads or forked children,
 * and the results are checked after those are joined or reaped.
 */
#include "tolvar_transport/pipe/listener.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "support/unique_fd.h"
#include "tolvar_transport/pipe/test_client.h"

namespace tolvar_transport {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::UnixClient;

// Runs `work` to completion on `io` and returns its result; exceptions come out of run().
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  // Filled only when the coroutine returns; on an exception the completion handler rethrows out of
  // run(), so the dereference below is never reached with an empty optional.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // The context stops once it runs out of work after each earlier run_on, and restart() is what
  // lets run() process work again.
  io.restart();
  io.run();
  return std::move(*out);
}

class ListenerTest : public ::testing::Test {
 protected:
  std::filesystem::path socket_path() const { return dir_.path() / "recorder.sock"; }

  NamedPipeListener bind() {
    auto listener = NamedPipeListener::bind(io_.get_executor(), socket_path().string());
    // Throwing turns a failed bind into a test failure and keeps the helper's return type a plain
    // listener.
    if (!listener) throw std::runtime_error("bind failed: " + listener.error().message());
    return std::move(*listener);
  }

  PipeConnection accept(NamedPipeListener& listener) {
    // The 5 s deadline makes a missing client fail the test instead of hanging it; an error and a
    // timeout both become the exception below.
    auto connection = run_on(io_, listener.accept_until(std::chrono::steady_clock::now() + 5s));
    if (!connection || !*connection) throw std::runtime_error("no connection accepted");
    return std::move(**connection);
  }

  asio::io_context io_;
  TempDir dir_;
};

TEST(EndpointPath, MapsWindowsPipeNamesIntoTheRuntimeFolderAndKeepsOtherPaths) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once because the pointer from getenv may not survive the setenv calls that follow.
  const std::string saved_value = saved ? saved : "";
  struct Case {
    const char* runtime_dir;  // nullptr: unset
    const char* pipe_name;
    const char* expected;
  };
  // An empty XDG_RUNTIME_DIR is expected to fall back to /tmp exactly as an unset one does.
  const Case cases[] = {
      {"/run/user/1000", R"(\\.\pipe\tolvar-42)", "/run/user/1000/tolvar-42"},
      {nullptr, R"(\\.\pipe\tolvar-42)", "/tmp/tolvar-42"},
      {"", R"(\\.\pipe\tolvar-42)", "/tmp/tolvar-42"},
      {"/run/user/1000", "/var/tmp/recorder.sock", "/var/tmp/recorder.sock"},
      {"/run/user/1000", "relative.sock", "relative.sock"},
  };
  for (const auto& c : cases) {
    if (c.runtime_dir) {
      setenv("XDG_RUNTIME_DIR", c.runtime_dir, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(endpoint_path(c.pipe_name), c.expected) << c.pipe_name;
  }
  // Restores the variable as it was found, so later tests see the original environment.
  if (saved) {
    setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

// The names in `dir`, sorted: a bind must leave its private name nowhere.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ListenerTest, BindMakesAnOwnerOnlySocketAndDropRemovesIt) {
  {
    auto listener = bind();
    struct stat status {};
    ASSERT_EQ(lstat(socket_path().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // A link count of 1 shows that the private name was unlinked once the socket was linked to its
    // path.
    EXPECT_EQ(status.st_nlink, 1u) << "the private name is still there";
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"recorder.sock"});
  }
  // The listener's scope has ended, so its SocketFile has removed the path.
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

// A socket path near sun_path's 108 bytes still binds: the private name beside it is longer
// than its last part. And one past the limit is refused before anything is made.
TEST_F(ListenerTest, BindTakesAPathThatJustFitsAndRefusesALongerOne) {
  // Characters left for the last part: sun_path minus the terminating NUL, the folder and the
  // separating slash; with a 40-byte folder and a 108-byte sun_path that is 108 - 1 - 40 - 1 = 66.
  const std::size_t room = sizeof(sockaddr_un::sun_path) - 1 - dir_.path().native().size() - 1;
  const auto fits = dir_.path() / std::string(room, 'n');
  auto listener = NamedPipeListener::bind(io_.get_executor(), fits.string());
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_TRUE(UnixClient::connect(fits));
  // Accepting proves the client reached this listener rather than merely finding a file.
  accept(*listener);
  const auto too_long = dir_.path() / std::string(room + 1, 'n');
  auto refused = NamedPipeListener::bind(io_.get_executor(), too_long.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ENAMETOOLONG);
  // The refused bind left neither a file at the long path nor a private name.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{fits.filename().string()});
}

// Supervisors wait for the socket file and connect at once. Each round a thread spins on
// lstat and connects the moment the file exists; that connect must be queued, never
// refused. Measured with the socket bound in place and listening a moment later: 6 to 22
// of 1500 rounds refused, in each of 6 runs at load 25 to 60.
TEST_F(ListenerTest, AClientConnectingTheMomentTheFileExistsIsAccepted) {
  constexpr int kRounds = 1500;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path().c_str(), sizeof(address.sun_path) - 1);
  int refused = 0;
  // Each round binds afresh; the listener is dropped at the end of the body, which removes the
  // file, so the next round's thread starts spinning again.
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> give_up{false};
    // Made beforehand, so that nothing but the connect follows the file's appearance.
    support::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool connected = false;
    // Spins on lstat with no sleep, so the connect follows the file's appearance as closely as
    // possible.
    std::thread eager([&] {
      struct stat status {};
      while (lstat(socket_path().c_str(), &status) != 0) {
        if (give_up.load()) return;
      }
      connected =
          ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    });
    auto listener = NamedPipeListener::bind(io_.get_executor(), socket_path().string());
    // Stops the spinning thread if bind failed, since no file would ever appear and join would
    // never return.
    if (!listener) give_up.store(true);
    eager.join();
    // Asserted only after the join, so the thread never outlives the locals it captured.
    ASSERT_TRUE(listener) << listener.error().message();
    // Counted instead of failing at once, so the final message reports how many of the rounds were
    // refused.
    if (!connected) {
      ++refused;
      continue;
    }
    accept(*listener);
  }
  EXPECT_EQ(refused, 0) << "of " << kRounds << " rounds";
  // Every round's drop removed both the socket file and any private name.
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(ListenerTest, BindRefusesAnExistingPathAndLeavesWhatIsThere) {
  {
    auto first = bind();
    auto second = NamedPipeListener::bind(io_.get_executor(), socket_path().string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_code(), EADDRINUSE) << second.error().message();
    // The message is expected to carry the numeric OS code in this form; 98 is EADDRINUSE on
    // Linux.
    EXPECT_NE(second.error().message().find("(os error 98)"), std::string::npos);
    // The refused bind must not have removed the first instance's socket.
    auto client = UnixClient::connect(socket_path());
    ASSERT_TRUE(client);
    accept(first);
  }
  {
    // A regular file at the path: it is not a socket, so it must be left as it is.
    std::ofstream(socket_path()) << "not ours";
    auto refused = NamedPipeListener::bind(io_.get_executor(), socket_path().string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), EADDRINUSE);
  }
  std::ifstream kept(socket_path());
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "not ours");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"recorder.sock"});
}

// A socket file with nobody listening: what an instance leaves when it dies unexpectedly.
void leave_stale_socket(const std::filesystem::path& path) {
  // Bound and listening, then closed: the file stays behind while connects to it are refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

// Connects without waiting until the listener's queue refuses more; returns the sockets.
std::vector<int> fill_accept_queue(const std::filesystem::path& path) {
  std::vector<int> fds;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // The socket is non-blocking, so a full backlog makes connect fail instead of wait; 64 caps the
  // loop if the backlog is larger than that.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

pid_t a_pid_that_ended() {
  // The child is reaped before returning, so its pid names a process that has ended.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(ListenerTest, BindRemovesPrivateNamesOfEndedProcessesOnlyWhenTheyAreOurSockets) {
  // Three private names: a socket of an ended pid must go, a socket of our own live pid must stay,
  // and a regular file under an ended pid must stay.
  const pid_t ended = a_pid_that_ended();
  const auto dead = ".tolvar-bind-" + std::to_string(ended) + "-0";
  const auto live = ".tolvar-bind-" + std::to_string(getpid()) + "-999";
  const auto not_a_socket = ".tolvar-bind-" + std::to_string(ended) + "-1";
  // What an instance killed between its bind and its link into place leaves, and what a
  // live one has for a moment.
  leave_stale_socket(dir_.path() / dead);
  leave_stale_socket(dir_.path() / live);
  std::ofstream(dir_.path() / not_a_socket) << "not ours";
  auto listener = bind();
  // Sorted because names_in returns its names sorted.
  auto expected = std::vector<std::string>{live, not_a_socket, "recorder.sock"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir_.path()), expected) << "dead one: " << dead;
}

TEST_F(ListenerTest, BindTakesOverASocketThatNoInstanceListensOnWithAWarning) {
  testing::ScopedLogCapture log;
  leave_stale_socket(socket_path());
  auto listener = NamedPipeListener::bind(io_.get_executor(), socket_path().string());
  ASSERT_TRUE(listener) << listener.error().message();
  auto client = UnixClient::connect(socket_path());
  ASSERT_TRUE(client);
  accept(*listener);
  // Exactly one warning, whose first field is the path that was taken over.
  auto warned = log->with_message("removed a stale socket file that no instance listens on");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, support::Level::Warn);
  EXPECT_EQ(support::field_text(warned[0].fields.at(0).value), socket_path().string());
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"recorder.sock"});
}

TEST_F(ListenerTest, BindRemovesNothingButASocketThatRefusesConnections) {
  struct Case {
    const char* name;
    // Puts something at the path; returns what must stay reachable through it afterwards.
    std::function<void(const std::filesystem::path&)> occupy;
  };
  const auto stale_target = dir_.path() / "stale-target.sock";
  // Kept outside the lambdas so that each case's cleanup can close the queued clients and drop the
  // busy listener.
  std::optional<NamedPipeListener> busy;
  std::vector<int> queued;
  const Case cases[] = {
      {"a symbolic link to a stale socket",
       [&](const std::filesystem::path& path) {
         leave_stale_socket(stale_target);
         std::filesystem::create_symlink(stale_target, path);
       }},
      {"a live instance whose accept queue is full",
       [&](const std::filesystem::path&) {
         // A connect probe to this path also fails, but the instance is alive, so the path must
         // not be taken for stale.
         busy.emplace(bind());
         queued = fill_accept_queue(socket_path());
       }},
      {"a directory",
       [](const std::filesystem::path& path) { std::filesystem::create_directory(path); }},
  };
  for (const auto& c : cases) {
    c.occupy(socket_path());
    struct stat before {};
    ASSERT_EQ(lstat(socket_path().c_str(), &before), 0) << c.name;
    auto refused = NamedPipeListener::bind(io_.get_executor(), socket_path().string());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().os_code(), EADDRINUSE) << c.name;
    struct stat after {};
    ASSERT_EQ(lstat(socket_path().c_str(), &after), 0) << c.name;
    // The same inode shows that the refused bind did not replace what was at the path.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    for (const auto& name : names_in(dir_.path())) {
      EXPECT_FALSE(name.starts_with(".tolvar-bind-")) << c.name << ": " << name;
    }
    // std::exchange empties queued, so the next case starts without the previous case's clients.
    for (int fd : std::exchange(queued, {})) ::close(fd);
    busy.reset();
    // remove_all also clears the directory case, which remove would refuse when it is not empty.
    std::filesystem::remove_all(socket_path());
    std::filesystem::remove_all(stale_target);
  }
}

TEST_F(ListenerTest, DropLeavesAFileThatReplacedTheSocket) {
  {
    auto listener = bind();
    // The new file has a different inode, so the drop must leave it in place.
    std::filesystem::remove(socket_path());
    std::ofstream(socket_path()) << "someone else's";
  }
  EXPECT_TRUE(std::filesystem::exists(socket_path()));
}

TEST_F(ListenerTest, SecondClientWaitsWithoutBytesUntilAccepted) {
  auto listener = bind();
  auto first = UnixClient::connect(socket_path());
  // Both connect before any accept; the second waits in the listen backlog.
  auto second = UnixClient::connect(socket_path());
  ASSERT_TRUE(first && second);

  auto connection = accept(listener);
  ASSERT_TRUE(run_on(io_, connection.writer.write_all("to the first\n")));
  EXPECT_EQ(first->read_line(2s), "to the first\n");
  // While still queued, the second client receives nothing and is not closed.
  auto waiting = second->read_for(200ms);
  EXPECT_EQ(waiting.bytes, "");
  EXPECT_FALSE(waiting.closed);

  auto next = accept(listener);
  ASSERT_TRUE(run_on(io_, next.writer.write_all("to the second\n")));
  EXPECT_EQ(second->read_line(2s), "to the second\n");
}

TEST_F(ListenerTest, AcceptUntilGivesUpAtTheDeadlineYetTakesAClientAlreadyWaiting) {
  auto listener = bind();
  // With no client waiting, the result is an empty optional after about 50 ms.
  auto none = run_on(io_, listener.accept_until(std::chrono::steady_clock::now() + 50ms));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto client = UnixClient::connect(socket_path());
  ASSERT_TRUE(client);
  // The deadline is already a second past, yet the queued client is still taken.
  auto late = run_on(io_, listener.accept_until(std::chrono::steady_clock::now() - 1s));
  ASSERT_TRUE(late);
  EXPECT_TRUE(*late);
}

struct LineCase {
  const char* name;
  std::string sent;
  std::vector<std::string> lines;  // "<error>" stands for an invalid-data error
};

class ReaderLines : public ListenerTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReaderLines, SplitsLinesAsTheFramingRequires) {
  auto listener = bind();
  auto client = UnixClient::connect(socket_path());
  ASSERT_TRUE(client);
  auto connection = accept(listener);
  client->send(GetParam().sent);
  // Closing the write side gives the reader an end of stream, which is what releases a last line
  // that has no newline.
  client->shutdown_write();

  std::vector<std::string> lines;
  for (;;) {
    auto line = run_on(io_, connection.reader.read_line());
    if (!line) {
      EXPECT_EQ(line.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(line.error().message(), "stream did not contain valid UTF-8");
      lines.push_back("<error>");
      // The invalid line's bytes were consumed, so reading on yields the following line.
      continue;
    }
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, GetParam().lines);
  // The end of the stream stays the end.
  auto again = run_on(io_, connection.reader.read_line());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Case names become the test names: "a\r\r\n" gives "a\r" because only one carriage return is part
// of the line ending, and 20000 bytes is more than one read delivers.
INSTANTIATE_TEST_SUITE_P(
    Framing, ReaderLines,
    ::testing::Values(
        LineCase{"newlines", "a\nb\n", {"a", "b"}}, LineCase{"crlf", "a\r\nb\r\n", {"a", "b"}},
        LineCase{"only_one_cr_belongs_to_the_ending", "a\r\r\n", {"a\r"}},
        LineCase{"last_line_without_newline", "first\nlast", {"first", "last"}},
        LineCase{"cr_without_newline_stays", "x\r", {"x\r"}}, LineCase{"nothing", "", {}},
        LineCase{"blank_lines_are_lines_here", "\n \n", {"", " "}},
        LineCase{"line_longer_than_the_read_buffer",
                 std::string(20000, 'x') + "\nz",
                 {std::string(20000, 'x'), "z"}},
        LineCase{"invalid_utf8_is_an_error_and_consumed", "\xff\nok\n", {"<error>", "ok"}},
        LineCase{"surrogate_is_not_utf8", "\xed\xa0\x80\n", {"<error>"}},
        LineCase{"multibyte_text",
                 "gr\xc3\xbc\xc3\x9f \xe2\x82\xac\n",
                 {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListenerTest, WritingToAClientThatLeftIsAnErrorNotASignal) {
  auto listener = bind();
  auto client = UnixClient::connect(socket_path());
  ASSERT_TRUE(client);
  auto connection = accept(listener);
  // Closing the client leaves the server's writer with a peer that is gone.
  client.reset();
  auto written = run_on(io_, connection.writer.write_all("anyone there?\n"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::Os);
  // Which of the two codes comes back depends on the state of the peer's socket when the send
  // happens.
  EXPECT_TRUE(written.error().os_code() == EPIPE || written.error().os_code() == ECONNRESET)
      << written.error().message();
}

// Connects as uid/gid 65534 (nobody) from a child process. Exit code: 0 the server closed
// without a byte, 1 bytes arrived, 2 connect refused, 3 nothing happened within 5 s.
int connect_as_nobody(const std::filesystem::path& path) {
  const pid_t child = fork();
  if (child == 0) {
    // The groups and gid are dropped before the uid, because after setuid the child could no
    // longer change them; exit code 4 marks a failed switch.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
    auto client = UnixClient::connect(path);
    if (!client) _exit(2);
    pollfd p{client->fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) _exit(3);
    char byte;
    // read returns 0 at end of stream, so a server that closed without writing gives exit code 0.
    _exit(read(client->fd(), &byte, 1) > 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ListenerTest, AnotherUserCannotReachTheSocketAndIsClosedWithoutBytesIfItDoes) {
  // Only root can switch the child to uid 65534.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::ScopedLogCapture logs;
  auto listener = bind();
  // With mode 0600 the connect itself is refused, giving exit code 2.
  EXPECT_EQ(connect_as_nobody(socket_path()), 2) << "mode 0600 must keep other users out";

  // Past the file mode (and the private test folder), the peer check alone must turn the
  // stranger away.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket_path().c_str(), 0666), 0);
  std::optional<int> stranger;
  // Run in a thread because run_on blocks the test thread while the listener waits.
  std::thread other([&] { stranger = connect_as_nobody(socket_path()); });
  // The listener rejects the stranger and keeps waiting, so the 1500 ms deadline ends the wait
  // with no connection, well before the child's own 5 s poll runs out.
  auto accepted = run_on(io_, listener.accept_until(std::chrono::steady_clock::now() + 1500ms));
  other.join();
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(*accepted) << "a stranger must never be handed out";
  EXPECT_EQ(stranger, 0);
  auto warnings = logs->with_message("rejected connection: peer runs as another user");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning's first field is the rejected peer's uid.
  EXPECT_EQ(support::field_text(warnings[0].fields.at(0).value), "65534");
}

}  // namespace
}  // namespace tolvar_transport
