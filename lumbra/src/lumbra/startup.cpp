/*
 * Starts libobs on a dedicated thread and keeps one libobs context per process. ObsRuntime::start
 * checks the process-wide context lock, spawns the thread running obs_thread_main and blocks on a
 * oneshot reply. On that thread, start_libobs claims the lock by recording its thread id, installs
 * the log and crash bridges, opens the X display and brings libobs up. After a successful reply,
 * the thread serves Execute commands until recv yields nothing or a non-Execute command arrives;
 * shutdown_libobs then clears the outputs, stops libobs and releases the marker. A shared atomic
 * counter drops by one for each command the thread finishes.
 */
#include "lumbra/startup.h"

#include <obs/obs.h>
#include <obs/util/base.h>
#include <obs/util/bmem.h>
#include <pthread.h>

#include <exception>
#include <system_error>

#include "log.h"
#include "lumbra/crash_handler.h"
#include "lumbra/panic.h"

namespace lumbra {
namespace {

// Log target for every event this file writes through support::log_event.
constexpr std::string_view kTarget = "lumbra::runtime";
constexpr std::string_view kThreadName = "lumbra-obs-runtime";

// The process-wide record of a live libobs context: the thread that started it.
struct ContextLock {
  std::mutex mutex;
  std::optional<std::thread::id> marker;  // guarded by mutex
  // Set when a start-up failed by an exception while holding the lock: every later start
  // then fails with MutexFailure.
  bool poisoned = false;  // guarded by mutex
};

// The lock is a function-local static, so it is built once, on first use from whichever thread
// gets there first, before any start or shut-down touches it.
ContextLock& context_lock() {
  static ContextLock* lock = new ContextLock;  // never destroyed: see the log-sink slot
  return *lock;
}

using StartupReply = std::expected<LibobsStartup, ObsWrapperError>;

void set_thread_name() {
  // Linux keeps 15 bytes of a thread's name: "lumbra-obs-runt".
  std::string name(kThreadName.substr(0, 15));
  // pthread_setname_np rejects names longer than 15 bytes plus the terminator, hence the cut; its
  // result is ignored, so a failed rename only leaves the default name.
  pthread_setname_np(pthread_self(), name.c_str());
}

// Runs one closure and routes its result. When there is a reply channel, it gets the result if the
// closure returned, and is dropped unsent if the closure threw. Without a reply channel, the
// result is destroyed here on the OBS thread. Either way `queued` drops by one; with a channel,
// that happens only after the reply is sent or dropped.
void run_command(RuntimeCommand::Execute& command, std::atomic<std::size_t>& queued) {
  detail::BoxedResult result;
  bool ran = true;
  try {
    result = command.closure();
  } catch (...) {
    // A closure that throws ends only its own call: its caller is told the reply was
    // dropped, and the OBS thread serves on.
    report_caught_panic();
    ran = false;
  }
  // Clearing the closure releases what it captured on this thread, before the reply is sent.
  command.closure = nullptr;
  if (command.reply) {
    if (ran) {
      (void)command.reply->send(std::move(result));
    } else {
      command.reply.reset();
    }
    queued.fetch_sub(1);
  } else {
    queued.fetch_sub(1);
    result.reset();
  }
}

// Blocks on the receiver; the loop ends when recv yields nothing or a command other than Execute
// arrives, and either end leads straight to shutdown_libobs in obs_thread_main.
void serve_commands(CommandReceiver& receiver, std::atomic<std::size_t>& queued) {
  while (auto command = receiver.recv()) {
    auto* execute = std::get_if<RuntimeCommand::Execute>(&command->command);
    if (!execute) break;
    run_command(*execute, queued);
  }
}

// `ended` is dropped when the body returns, which tells the runtime guard the thread ended.
void obs_thread_main(ObsStartupConfig config, CommandReceiver receiver,
                     support::OneshotSender<StartupReply> reply,
                     std::shared_ptr<std::atomic<std::size_t>> queued,
                     support::OneshotSender<std::monostate> ended) {
  // The notice moves into a local declared before the try block, so it is released on every exit:
  // the early failure return, the end after shut-down, and a caught exception.
  const auto end_notice = std::move(ended);
  set_thread_name();
  try {
    support::log_event(support::Level::Trace, kTarget, "Starting OBS thread");
    std::optional<PlatformGuard> guard;
    auto started = start_libobs(std::move(config), guard);
    // On failure the reply carries the error and the thread returns without serving commands or
    // calling shutdown_libobs, so a half-started libobs is left as it is.
    if (!started) {
      support::log_event(support::Level::Error, kTarget,
                         "Failed to initialize OBS context: " + started.error().debug());
      // The guard is set only when the display was opened before the failure.
      if (guard) guard->keep_display_open();
      (void)reply.send(std::move(started));
      return;
    }
    support::log_event(support::Level::Trace, kTarget, "OBS context initialized successfully");
    // A failed send is only logged: the thread still goes on to serve commands and shut libobs
    // down.
    if (!reply.send(std::move(started))) {
      support::log_event(support::Level::Error, kTarget,
                         "Failed to send initialization signal: SendError<T>(_)");
    }
    serve_commands(receiver, *queued);
    if (auto down = shutdown_libobs(); !down) {
      support::log_event(support::Level::Error, kTarget,
                         "Failed to shut down OBS context: " + down.error().debug());
    }
  } catch (...) {
    // An exception from any step ends the thread here; `end_notice` is still released as the
    // function returns.
    report_caught_panic();
  }
}

// The start-up steps after the context lock is taken and the marker set.
std::expected<LibobsStartup, ObsWrapperError> start_libobs_locked(
    ObsStartupConfig config, std::optional<PlatformGuard>& guard, ContextLock& lock) {
  // The crash bridge first, so that libobs never runs with a null crash handler.
  base_set_crash_handler(crash_bridge, nullptr);
  auto platform = enable_process_privileges(config.display_name);
  if (!platform) {
    // libobs has not been started, so nothing is half started: the process may try again.
    lock.marker.reset();
    return std::unexpected(platform.error());
  }
  // The guard is handed out through the caller's optional, so it stays with the OBS thread whether
  // start-up succeeds or fails.
  guard.emplace(std::move(*platform));
  base_set_log_handler(log_bridge, nullptr);
  // A missing sink goes to panic rather than being returned as an ObsWrapperError.
  if (!config.log_sink) panic("Logger can never be null");
  install_log_sink(std::move(config.log_sink));

  // The locale is fixed; an absent module_config_path is passed as null.
  bool started = obs_startup(
      "en-US", config.module_config_path ? config.module_config_path->c_str() : nullptr, nullptr);
  // The version is read and logged whether or not obs_startup succeeded.
  std::string version = lossy_utf8(obs_get_version_string());
  log_to_sink(ObsLogLevel::Info, "OBS " + version);
  if (!check_major_version()) {
    for (auto& line : version_mismatch_lines(version)) {
      log_to_sink(ObsLogLevel::Warning, std::move(line));
    }
  }
  // A rule of 33 dashes closes the version block.
  log_to_sink(ObsLogLevel::Info, std::string(33, '-'));
  // The version lines are written before this check, so they appear even when obs_startup fails.
  // This return and the video failure below leave the marker set, so later starts in this process
  // get ThreadFailure.
  if (!started) return std::unexpected(ObsWrapperError::Failure());

  // Module search paths are registered before audio and video are reset, and modules load only
  // after video is set up.
  ObsModules modules = ObsModules::register_paths(config.module_search_paths);
  obs_reset_audio2(&config.audio_info);
  obs_video_info video = config.video_config.video_info();
  // Any status other than OBS_VIDEO_SUCCESS fails the start; the integer is mapped through
  // reset_video_status_from_code into the error.
  int status = obs_reset_video(&video);
  if (status != OBS_VIDEO_SUCCESS) {
    return std::unexpected(
        ObsWrapperError::ResetVideoFailure(reset_video_status_from_code(status)));
  }
  obs_set_video_levels(config.video_config.sdr_white_level(),
                       config.video_config.hdr_nominal_peak_level());
  modules.load_all();
  log_to_sink(ObsLogLevel::Info, "==== Startup complete " + std::string(47, '='));
  // The config goes back to the caller with its log sink already taken out by install_log_sink.
  return LibobsStartup{std::move(modules), std::move(config)};
}

}  // namespace

// Returns three lines: a rule of 33 '!', the message naming the installed version, then the same
// rule again; the expected major version 32 is fixed in the text.
std::vector<std::string> version_mismatch_lines(std::string_view version) {
  std::string bangs(33, '!');
  return {bangs,
          "OBS major version mismatch: installed version is " + std::string(version) +
              ", but expected major version 32. Expect crashes or bugs!!",
          bangs};
}

// Zero or one remaining allocation is reported at Info, with the note blaming libobs; two or more
// at Error, e.g. 2 gives "Number of memory leaks: 2".
std::pair<ObsLogLevel, std::string> memory_leak_line(long allocations) {
  if (allocations > 1) {
    return {ObsLogLevel::Error, "Number of memory leaks: " + std::to_string(allocations)};
  }
  return {ObsLogLevel::Info, "Number of memory leaks: " + std::to_string(allocations) +
                                 " (this is an issue in the OBS source code that cannot be fixed)"};
}

// The mutex is held for the whole start-up, so a second start on another thread waits here and
// then finds the marker set. The poisoned check comes first: after a start-up that threw, every
// start gets MutexFailure.
std::expected<LibobsStartup, ObsWrapperError> start_libobs(ObsStartupConfig config,
                                                           std::optional<PlatformGuard>& guard) {
  auto& lock = context_lock();
  std::lock_guard held(lock.mutex);
  if (lock.poisoned) return std::unexpected(ObsWrapperError::MutexFailure());
  if (lock.marker) return std::unexpected(ObsWrapperError::ThreadFailure());
  // The marker records this thread's id before any libobs call; this is what ObsRuntime::start's
  // pre-check sees.
  lock.marker = std::this_thread::get_id();
  try {
    return start_libobs_locked(std::move(config), guard, lock);
  } catch (...) {
    // An exception poisons the lock and leaves the marker set, then propagates to
    // obs_thread_main's catch.
    lock.poisoned = true;
    throw;
  }
}

std::expected<void, ObsWrapperError> shutdown_libobs() {
  // Unbinds any source from output channels 0 through 63 before obs_shutdown.
  for (std::uint32_t channel = 0; channel < 64; ++channel) obs_set_output_source(channel, nullptr);
  obs_shutdown();
  // The shut-down report goes to the sink installed at start-up, before the log bridge is removed
  // below.
  with_log_sink([](LogSink& sink) {
    sink.log(ObsLogLevel::Info, "OBS context shutdown.");
    auto [level, line] = memory_leak_line(bnum_allocs());
    sink.log(level, std::move(line));
  });
  // libobs falls back to its own log handler on null; the crash bridge stays installed,
  // because libobs 29 would call a null crash handler.
  base_set_log_handler(nullptr, nullptr);
  base_set_crash_handler(crash_bridge, nullptr);
  // The marker is cleared no matter which thread set it. A poisoned lock keeps the marker and
  // reports MutexFailure, even though libobs has already been shut down.
  auto& lock = context_lock();
  std::lock_guard held(lock.mutex);
  if (lock.poisoned) return std::unexpected(ObsWrapperError::MutexFailure());
  lock.marker.reset();
  return {};
}

// Spawns the OBS thread and blocks until it reports the start-up result. Every failure after the
// first check comes back as Unexpected, with the inner error's debug text after "Failed to
// initialize OBS runtime: ".
std::expected<ObsRuntimeStart, ObsWrapperError> ObsRuntime::start(ObsStartupConfig config) {
  {
    // This check only fails fast on the calling thread. The lock is released before the thread is
    // spawned, and the real claim happens in start_libobs, so a racing start that passes here
    // still fails there with ThreadFailure.
    auto& lock = context_lock();
    std::lock_guard held(lock.mutex);
    if (lock.poisoned) return std::unexpected(ObsWrapperError::MutexFailure());
    if (lock.marker) return std::unexpected(ObsWrapperError::ThreadFailure());
  }
  support::log_event(support::Level::Trace, kTarget, "Initializing OBS context");
  auto [sender, receiver] = support::unbounded<RuntimeCommand>();
  auto [reply_sender, reply_receiver] = support::oneshot<StartupReply>();
  auto [ended_sender, ended_receiver] = support::oneshot<std::monostate>();
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  // The same health object is shared by the guard and the runtime.
  auto health =
      std::make_shared<ObsThreadHealth>(config.call_bound, std::move(config.unresponsive_notice));

  auto fail = [](const ObsWrapperError& error) {
    return std::unexpected(
        ObsWrapperError::Unexpected("Failed to initialize OBS runtime: " + error.debug()));
  };
  std::thread thread;
  try {
    // `queued` is shared: the OBS thread decrements it and the runtime gets the same pointer.
    thread = std::thread(obs_thread_main, std::move(config), std::move(receiver),
                         std::move(reply_sender), queued, std::move(ended_sender));
  } catch (const std::system_error&) {
    // A thread that cannot be created is reported as ThreadFailure, wrapped like the other errors.
    return fail(ObsWrapperError::ThreadFailure());
  }
  support::log_event(support::Level::Trace, kTarget, "Waiting for OBS thread to initialize");
  // An empty recv and an error reply both fail the start.
  std::optional<StartupReply> reply = reply_receiver.recv();
  if (!reply || !*reply) {
    // On both failure paths obs_thread_main returns without serving commands, so the thread is
    // detached rather than handed to a guard.
    thread.detach();
    return fail(
        reply ? reply->error()
              : ObsWrapperError::RuntimeChannelError("Failed to receive initialization result"));
  }
  // The id is read before the thread object moves into the guard.
  std::thread::id thread_id = thread.get_id();
  auto shared_sender = std::make_shared<CommandSender>(std::move(sender));
  auto guard = std::make_shared<ObsRuntimeGuard>(std::move(thread), shared_sender,
                                                 std::move(ended_receiver), health);
  ObsRuntime runtime(shared_sender, queued, thread_id, guard, health);
  LibobsStartup& started = **reply;
  // The modules receive their runtime copy here, after the runtime exists and before they are
  // returned.
  started.modules.set_runtime(runtime);
  return ObsRuntimeStart{runtime, std::move(started.modules), std::move(started.config)};
}

}  // namespace lumbra
