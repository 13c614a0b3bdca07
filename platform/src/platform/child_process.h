// Child processes that libobs starts for us, found and watched without taking them from
// libobs: the process that runs a file output's muxer.
//
// libobs 29 starts the muxer with popen ("sh -c …"): the shell is this process's child, the
// muxer the shell's, and the shell ends with the muxer's status. libobs reaps the shell only
// when the output stops, and a muxer that dies while libobs goes on feeding it went unnoticed
// for about 30 s (measured). Its end is read here with WNOWAIT, so libobs's own wait still
// finds it; once libobs has reaped it, from the pidfd held since it was found, which keeps
// the status on Linux 6.15 and later.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "support/channel.h"
#include "support/error_chain.h"
#include "support/unique_fd.h"

namespace recorder::platform {

// The ids of this process's children now (procfs); empty when /proc cannot be read. Any
// thread.
std::set<pid_t> child_process_ids();

// Marks every descriptor of this process above standard error close-on-exec, so that a
// program libobs starts (the muxer, through popen) inherits none of them. Libraries inside
// the process open some without that flag (libcurl's socket pair, the log file, the IPC
// listener and the client's connection): a muxer that outlives the recorder (hung, or let
// go of) would hold the client's connection open, and the client would wait for an answer
// or an end that never comes. Called before each output start; any thread.
void keep_descriptors_from_children();

// How a child process ended: its exit status, or the signal that killed it.
struct ChildExit {
  bool killed = false;
  int code = 0;  // exit status (0-255), or the signal's number when killed
  bool clean() const { return !killed && code == 0; }
  bool operator==(const ChildExit&) const = default;
};

// What the watch learned: how the child ended, or nothing when it had been reaped (by
// libobs) before its end could be read and the kernel (before 6.15) kept no status for it.
struct ChildEnd {
  std::optional<ChildExit> exit;
};

// An owned pidfd of one child process. Move-only; any thread.
class ChildProcess {
 public:
  // The child of this process that is not in `before` and whose command line holds
  // `argument`, or, failing that, the only such new child that has ended already (its
  // command line is gone then). A new child that shows no command line yet (it is still
  // becoming the program popen started) is waited for, up to a second. None when there is
  // none, or it cannot be opened.
  static std::optional<ChildProcess> find_new(const std::set<pid_t>& before,
                                              std::string_view argument);

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // How the child ended, without reaping it; nullopt while it runs, or once it was reaped
  // on a kernel that keeps no status for a pidfd. A reaped child's status may take up to
  // 0.2 s to show.
  std::optional<ChildExit> ended() const;

 private:
  ChildProcess(pid_t pid, support::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_ = 0;
  support::UniqueFd pidfd_;
};

// The thread "tolvar-muxwatch" that waits for one child's end and sends one ChildEnd on
// `ends()` (capacity 1). Dropping the watch wakes and joins the thread; a watch dropped
// before the child ended sends nothing.
class ChildExitWatch {
 public:
  // Fails with "failed to watch the muxer process" over the OS error when the wake-up
  // descriptor or the thread cannot be made.
  static std::expected<ChildExitWatch, support::Error> spawn(ChildProcess child);

  ChildExitWatch(ChildExitWatch&&) noexcept = default;
  ChildExitWatch& operator=(ChildExitWatch&&) = delete;
  ~ChildExitWatch();

  support::Receiver<ChildEnd>& ends() { return ends_; }

  // Kills (SIGKILL) the watched child's own children, then the child: a muxer that hangs
  // keeps libobs waiting for its shell for good (measured: obs-ffmpeg-mux stuck in a futex
  // wait for minutes). False when neither the child nor a child of its was left to kill. Any
  // thread.
  bool kill_tree() const;

 private:
  ChildExitWatch(pid_t pid, support::UniqueFd signal_fd, support::UniqueFd wake, std::thread thread,
                 support::Receiver<ChildEnd> ends)
      : pid_(pid),
        signal_fd_(std::move(signal_fd)),
        wake_(std::move(wake)),
        thread_(std::move(thread)),
        ends_(std::move(ends)) {}
  pid_t pid_ = 0;
  support::UniqueFd signal_fd_;  // a pidfd of the child of our own, for kill_tree
  support::UniqueFd wake_;       // eventfd; written to end the thread
  std::thread thread_;
  support::Receiver<ChildEnd> ends_;
};

}  // namespace recorder::platform
