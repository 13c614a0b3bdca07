// Test support (tests only): a recorder controller whose worker thread answers from a table,
// so the serve loop can be driven through every protocol case without libobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/channel.h"
#include "tolvar_transport/ipc_controller.h"

namespace tolvar_transport::testing {

// The worker answers every command with a `version` body naming the command, `shutdown` with
// `ack` (then it ends, like the real worker), and:
//   held commands: waits until release() before answering;
//   dropped commands: drops the reply without answering;
//   announced commands: publishes their events, in the order announced, just before
//   answering (as the real worker publishes a recording's completion and its last
//   statistics before it answers `shutdown`).
// journal() lists "recv:NAME" and "answer:NAME" in the worker's order; forwarded() lists the
// names in the order the session handed them over, which the worker's own serial order hides.
class FakeController : public IpcController {
 public:
  FakeController() {
    auto [sender, receiver] = support::unbounded<Request>();
    requests_.emplace(std::move(sender));
    worker_ = std::thread([this, receiver = std::move(receiver)]() mutable { run(receiver); });
  }

  ~FakeController() override {
    release();
    requests_.reset();
    worker_.join();
  }

  std::expected<void, support::Error> send(Command command,
                                           support::OneshotSender<ResponseBody> reply) override {
    {
      std::lock_guard lock(mutex_);
      forwarded_.push_back(command_name(command));
    }
    if (!requests_ || !requests_->send(Request{std::move(command), std::move(reply)})) {
      return std::unexpected(support::Error::msg("recorder worker has terminated"));
    }
    return {};
  }

  support::BroadcastReceiver<EventEnvelope> event_receiver() override {
    return events_.subscribe();
  }

  // The wire name of the command, as the tests send it.
  static std::string command_name(const Command& command) {
    return std::visit(
        [](const auto& c) -> std::string {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Command::GetSceneStatus>) return "get_scene_status";
          if constexpr (std::is_same_v<C, Command::GetRecorderSnapshot>)
            return "get_recorder_snapshot";
          if constexpr (std::is_same_v<C, Command::GetVersion>) return "get_version";
          if constexpr (std::is_same_v<C, Command::Ping>) return "ping";
          if constexpr (std::is_same_v<C, Command::Shutdown>) return "shutdown";
          return "other";
        },
        command.value);
  }

  void publish(RecorderEvent event) {
    events_.send(EventEnvelope{RecorderEpoch{"0123456789abcdef0123456789abcdef"},
                               RecordingRevision{++revision_}, std::move(event)});
  }

  void hold(std::string name) { held_.insert(std::move(name)); }
  void drop(std::string name) { dropped_.insert(std::move(name)); }
  void announce(std::string name, RecorderEvent event) {
    announced_[std::move(name)].push_back(std::move(event));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Ends the worker as a panic would: every later send fails.
  void terminate_worker() {
    terminating_ = true;
    requests_->send(Request{Command{}, support::oneshot<ResponseBody>().first});
    worker_.join();
    worker_ = std::thread([] {});
  }

  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }

  std::vector<std::string> forwarded() const {
    std::lock_guard lock(mutex_);
    return forwarded_;
  }

  // Waits until the journal has `count` entries.
  bool wait_for_journal(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return journal_.size() >= count; });
  }

 private:
  struct Request {
    Command command;
    support::OneshotSender<ResponseBody> reply;
  };

  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(entry));
    changed_.notify_all();
  }

  void run(support::Receiver<Request>& receiver) {
    while (auto request = receiver.recv()) {
      const std::string name = command_name(request->command);
      if (terminating_) return;
      note("recv:" + name);
      if (held_.count(name)) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
      }
      if (dropped_.count(name)) {
        note("drop:" + name);
        continue;
      }
      if (auto announced = announced_.find(name); announced != announced_.end()) {
        for (const auto& event : announced->second) publish(event);
      }
      note("answer:" + name);
      if (name == "shutdown") {
        (void)request->reply.send(ResponseBody{ResponseBody::Ack{}});
        return;
      }
      (void)request->reply.send(ResponseBody{ResponseBody::Version{name}});
    }
  }

  std::atomic<bool> terminating_ = false;
  std::optional<support::Sender<Request>> requests_;
  support::BroadcastSender<EventEnvelope> events_ = support::broadcast<EventEnvelope>(64);
  std::atomic<std::uint64_t> revision_ = 0;
  std::set<std::string> held_;     // set before serving starts
  std::set<std::string> dropped_;  // set before serving starts
  std::map<std::string, std::vector<RecorderEvent>> announced_;  // set before serving starts
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool released_ = false;             // guarded by mutex_
  std::vector<std::string> journal_;  // guarded by mutex_
  std::vector<std::string> forwarded_;  // guarded by mutex_
  std::thread worker_;
};

}  // namespace tolvar_transport::testing
