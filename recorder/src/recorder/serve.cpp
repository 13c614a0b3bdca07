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

// Waits on the interruption descriptors in the io_context. A stop signal asks the serve loop
// to stop in order; a lost display stops the io_context at once, since nothing libobs does
// can complete any more (see `run_serve`).
class InterruptionWatch {
 public:
  InterruptionWatch(asio::io_context& io, Interruptions& interruptions, tt::ServeStop& stop)
      : io_(io), interruptions_(interruptions), stop_(stop) {
    for (int fd : interruptions.descriptors()) {
      descriptors_.push_back(std::make_unique<asio::posix::stream_descriptor>(io, fd));
    }
    // A signal that came while the recorder started is pending already.
    if (auto kind = interruptions_.check()) {
      act_on(*kind);
      return;
    }
    for (auto& descriptor : descriptors_) arm(*descriptor);
  }
  InterruptionWatch(const InterruptionWatch&) = delete;
  InterruptionWatch& operator=(const InterruptionWatch&) = delete;
  ~InterruptionWatch() {
    // The descriptors belong to `interruptions`; a wait still pending is never run, since
    // the io_context is not run again.
    for (auto& descriptor : descriptors_) descriptor->release();
  }

 private:
  void act_on(Interruptions::Kind kind) {
    if (kind == Interruptions::Kind::Signal) {
      stop_.request();
    } else {
      io_.stop();
    }
  }

  void arm(asio::posix::stream_descriptor& descriptor) {
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [this, &descriptor](std::error_code error) {
                            if (error || interruptions_.seen()) return;
                            if (auto kind = interruptions_.check()) {
                              act_on(*kind);
                            } else {
                              arm(descriptor);
                            }
                          });
  }

  asio::io_context& io_;
  Interruptions& interruptions_;
  tt::ServeStop& stop_;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> descriptors_;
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

  // run() returns when the serve loop's completion, the watch or a lost display stops the
  // io_context; a spurious wake-up of the watch's waker just runs on.
  auto display_lost = [&] { return interruptions.seen() == Interruptions::Kind::DisplayLost; };
  while (!served && !display_lost() && !(parent_exit && parent_exit->is_ready())) {
    io.restart();
    io.run();
    if (!served && !parent_exit && !display_lost()) break;  // out of work without a result
  }
  stop_target->detach();
  if (parent_exit) parent_exit->set_waker(nullptr);

  // Whatever is still pending in the io_context (the serve loop, its connection and its
  // controller share) is destroyed with the io_context by the caller.
  if (display_lost()) return std::unexpected(Interruptions::display_lost_error());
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
  // A stop signal while the supervisor has not written the token yet ends serve at once.
  if (!interruptions.wait_readable(STDIN_FILENO)) return {};
  auto token = read_session_token();
  if (!token) return std::unexpected(token.error());
  auto module_config_dir = resolve_module_config_dir(args.module_config_dir);
  if (!module_config_dir) return std::unexpected(module_config_dir.error());
  auto spawned = RecorderController::spawn(*module_config_dir);
  if (!spawned) return std::unexpected(spawned.error());
  interruptions.watch_display();

  // One thread, the main thread, runs every connection and request handler.
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& error) {
    return std::unexpected(support::Error::os(error.code().value())
                               .context("failed to build the asynchronous runtime"));
  }
  auto controller = std::make_shared<ControllerHandle>(std::move(*spawned));

  auto listener = tt::NamedPipeListener::bind(io->get_executor(), args.pipe_name);
  if (!listener) {
    controller.reset();  // shuts the worker and libobs down before the runtime goes
    return std::unexpected(
        io_error_chain(listener.error()).context("failed to bind named pipe listener"));
  }
  support::log_event(support::Level::Info, kShellLogTarget, "ipc: listening",
                     {{"endpoint", args.pipe_name}});
  auto result = serve_until_parent_exits(*io, std::move(*listener), controller, std::move(*token),
                                         idle_timeout(args.idle_timeout_secs), args.parent_pid,
                                         interruptions);
  if (interruptions.seen() == Interruptions::Kind::DisplayLost) {
    // Without its display libobs can neither finish a drain (measured: the output's stop
    // waits for video frames that never come) nor shut down; the muxer process completes
    // the file once its pipe closes with the process.
    controller->abandon();
  }
  controller.reset();
  // The serve loop, with the last controller share, goes with the runtime.
  io.reset();
  return result;
}

}  // namespace recorder
