#include "recorder/serve.h"

#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "log.h"
#include "platform/process.h"
#include "recorder/handler.h"
#include "recorder/startup.h"
#include "tolvar_transport/server.h"

namespace recorder {
namespace {

namespace tt = tolvar_transport;

// Ten years: any longer idle timeout is the same as none in practice, and the deadline
// (now + timeout) must stay within the clock's range.
constexpr std::uint64_t kLongestIdleSecs = 10ull * 365 * 24 * 60 * 60;

std::optional<std::chrono::milliseconds> idle_timeout(std::uint64_t secs) {
  if (secs == 0) return std::nullopt;
  return std::chrono::seconds(std::min(secs, kLongestIdleSecs));
}

// Lets the parent-watch thread stop the io_context, and stops it from doing so once the
// io_context is about to go: the waker may still run after the receiver is gone.
struct StopTarget {
  std::mutex mutex;
  asio::io_context* io = nullptr;  // guarded by mutex; not owned

  void stop() {
    std::lock_guard lock(mutex);
    if (io != nullptr) io->stop();
  }
  void detach() {
    std::lock_guard lock(mutex);
    io = nullptr;
  }
};

// Waits in the io_context for the first stop signal, or for libobs to stop answering; either
// asks the serve loop to stop in order, so a client hears its request's answer and every
// event first. (A lost display ends the process from the interruption thread.)
class InterruptionWatch {
 public:
  InterruptionWatch(asio::io_context& io, Interruptions& interruptions, tt::ServeStop& stop)
      : signal_(io, interruptions.fd()), libobs_(io, interruptions.libobs_fd()), stop_(stop) {
    // A signal that came while the recorder started has been seen already.
    if (interruptions.signalled() || interruptions.libobs_stopped()) {
      stop_.request();
      return;
    }
    for (auto* descriptor : {&signal_, &libobs_}) {
      descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                             [this](std::error_code error) {
                               if (!error && !stop_.requested()) stop_.request();
                             });
    }
  }
  InterruptionWatch(const InterruptionWatch&) = delete;
  InterruptionWatch& operator=(const InterruptionWatch&) = delete;
  ~InterruptionWatch() {
    // The descriptors belong to `interruptions`; a wait still pending is never run, since
    // the io_context is not run again.
    signal_.release();
    libobs_.release();
  }

 private:
  asio::posix::stream_descriptor signal_;
  asio::posix::stream_descriptor libobs_;
  tt::ServeStop& stop_;
};

support::Error io_error_chain(const tt::IoError& error) {
  if (auto code = error.os_code()) return support::Error::os(*code);
  return support::Error::msg(error.message());
}

// Runs the serve loop on `io` until it completes, raced against the watch on the parent
// process when one is given; an interruption stops the loop in order.
std::expected<void, support::Error> serve_until_parent_exits(
    asio::io_context& io, tt::NamedPipeListener listener,
    std::shared_ptr<tt::IpcController> controller, std::string token,
    std::optional<std::chrono::milliseconds> idle, std::optional<std::uint32_t> parent_pid,
    Interruptions& interruptions) {
  std::optional<platform::ParentExitReceiver> parent_exit;
  if (parent_pid) {
    auto watch = platform::spawn_parent_watch(*parent_pid);
    // The serve loop has not started: the listener and the controller share go unused.
    if (!watch) return std::unexpected(watch.error());
    parent_exit = std::move(*watch);
  }

  std::optional<std::expected<void, tt::TransportError>> served;
  auto stop = std::make_shared<tt::ServeStop>(io.get_executor());
  asio::co_spawn(
      io,
      tt::serve_ipc(std::move(listener), std::move(controller), std::move(token), idle, {}, stop),
      [&](std::exception_ptr failure, std::expected<void, tt::TransportError> result) {
        if (failure) std::rethrow_exception(failure);
        served = std::move(result);
        io.stop();
      });
  const InterruptionWatch interruption_watch(io, interruptions, *stop);
  auto stop_target = std::make_shared<StopTarget>();
  stop_target->io = &io;
  if (parent_exit) parent_exit->set_waker([stop_target] { stop_target->stop(); });

  // run() returns when the serve loop's completion or the watch stops the io_context; a
  // spurious wake-up of the watch's waker just runs on.
  while (!served && !(parent_exit && parent_exit->is_ready())) {
    io.restart();
    io.run();
    if (!served && !parent_exit) break;  // out of work without a result
  }
  stop_target->detach();
  if (parent_exit) parent_exit->set_waker(nullptr);

  // Whatever is still pending in the io_context (the serve loop, its connection and its
  // controller share) is destroyed with the io_context by the caller.
  if (served) {
    if (!*served)
      return std::unexpected(served->error().to_error().context("ipc serve loop failed"));
    return {};
  }
  if (parent_exit && parent_exit->is_ready()) {
    support::log_event(support::Level::Info, kShellLogTarget, "parent process exited; stopping",
                       {{"parent_pid", *parent_pid}});
    return {};
  }
  return std::unexpected(support::Error::msg("ipc serve loop ended without a result"));
}

}  // namespace

std::expected<void, support::Error> run_serve(const ServeArgs& args, Interruptions& interruptions) {
  // A stop signal while the supervisor has not written the whole token line yet ends serve
  // at once.
  auto token = read_session_token(STDIN_FILENO, interruptions);
  if (!token) return std::unexpected(token.error());
  if (!*token) return {};
  auto module_config_dir = resolve_module_config_dir(args.module_config_dir);
  if (!module_config_dir) return std::unexpected(module_config_dir.error());
  auto spawned = RecorderController::spawn(*module_config_dir, libobs_answer_watch(interruptions));
  if (!spawned) return std::unexpected(spawned.error());
  interruptions.watch_display(true);

  // One thread, the main thread, runs every connection and request handler.
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& error) {
    return std::unexpected(support::Error::os(error.code().value())
                               .context("failed to build the asynchronous runtime"));
  }
  // A signal during the drain of a client's `shutdown` comes while already stopping.
  auto controller = std::make_shared<ControllerHandle>(
      std::move(*spawned), [&interruptions] { interruptions.stopping(); });

  auto listener = tt::NamedPipeListener::bind(io->get_executor(), args.pipe_name);
  if (!listener) {
    controller.reset();  // shuts the worker and libobs down before the runtime goes
    return std::unexpected(
        io_error_chain(listener.error()).context("failed to bind named pipe listener"));
  }
  support::log_event(support::Level::Info, kShellLogTarget, "ipc: listening",
                     {{"endpoint", args.pipe_name}});
  auto result = serve_until_parent_exits(*io, std::move(*listener), controller, std::move(**token),
                                         idle_timeout(args.idle_timeout_secs), args.parent_pid,
                                         interruptions);
  // The client has heard everything; libobs can be neither shut down nor joined.
  if (interruptions.libobs_stopped()) interruptions.end_after_libobs_stopped();
  // The drain of a recording still active and libobs's shut-down follow: a signal now
  // comes while already stopping.
  interruptions.stopping();
  controller.reset();
  // The serve loop, with the last controller share, goes with the runtime.
  io.reset();
  return result;
}

}  // namespace recorder
