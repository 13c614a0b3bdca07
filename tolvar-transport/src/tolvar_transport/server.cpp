#include "tolvar_transport/server.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <mutex>
#include <random>
#include <variant>

#include "log.h"
#include "tolvar_transport/session_token.h"

namespace tolvar_transport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "tolvar_transport::server";

// ---- Wire access: the few facts the server needs of the protocol types. ----

const std::string* authenticate_token(const ClientMessage& message) {
  auto* authenticate = std::get_if<ClientMessage::Authenticate>(&message.value);
  return authenticate ? &authenticate->token : nullptr;
}

ClientMessage::Request* as_request(ClientMessage& message) {
  return std::get_if<ClientMessage::Request>(&message.value);
}

bool is_ping(const Command& command) {
  return std::holds_alternative<Command::Ping>(command.value);
}

bool is_shutdown(const Command& command) {
  return std::holds_alternative<Command::Shutdown>(command.value);
}

ResponseBody dispatch_failure(const support::Error& failure) {
  return ResponseBody{ResponseBody::Error{failure.context("controller dispatch failed").to_string(),
                                          ErrorCode::Internal}};
}

// ---- Waking a session ----

// The one thing a session waits on: notified by the socket becoming readable (on this
// thread) and by channel wakers (on the worker's thread, through RemoteWake). A notification
// that comes while nobody waits is kept for the next wait. The wait is a timer's, so that the
// io_context owns the waiting coroutine and destroying the io_context frees it.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : timer_(executor) {}

  void notify() {
    notified_ = true;
    timer_.cancel();
  }

  asio::awaitable<void> wait() {
    if (!notified_) {
      timer_.expires_at(Clock::time_point::max());
      std::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    notified_ = false;
  }

  // Set while a readability wait on the session's socket is outstanding.
  bool read_armed = false;

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

// Lets channel senders on other threads wake a session by posting to its io_context. Once the
// session has closed it, a late sender posts nothing, so it never reaches a finished session
// or an io_context that is already gone.
class RemoteWake : public std::enable_shared_from_this<RemoteWake> {
 public:
  // Holds a RemoteWake and closes it when dropped, also when a waiting coroutine is
  // abandoned.
  class Owner {
   public:
    Owner(asio::any_io_executor executor, std::weak_ptr<Wakeup> target)
        : wake_(std::make_shared<RemoteWake>(std::move(executor), std::move(target))) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { wake_->close(); }
    RemoteWake* operator->() const { return wake_.get(); }

   private:
    std::shared_ptr<RemoteWake> wake_;
  };

  RemoteWake(asio::any_io_executor executor, std::weak_ptr<Wakeup> target)
      : executor_(std::move(executor)), target_(std::move(target)) {}

  support::Waker waker() {
    return [self = shared_from_this()] { self->fire(); };
  }

  void close() {
    std::lock_guard lock(mutex_);
    executor_.reset();
  }

 private:
  void fire() {
    std::lock_guard lock(mutex_);
    if (executor_) {
      asio::post(*executor_, [target = target_] {
        if (auto wakeup = target.lock()) wakeup->notify();
      });
    }
  }

  std::mutex mutex_;
  std::optional<asio::any_io_executor> executor_;  // guarded by mutex_
  const std::weak_ptr<Wakeup> target_;
};

// ---- One request on its way through the worker ----

class PendingReply {
 public:
  static PendingReply start(IpcController& controller, Command command) {
    auto [sender, receiver] = support::oneshot<ResponseBody>();
    auto sent = controller.send(std::move(command), std::move(sender));
    if (!sent) {
      return PendingReply(std::move(sent.error()));
    }
    return PendingReply(std::move(receiver));
  }

  // The response once it is there: the worker's own body, or the dispatch failure.
  std::optional<ResponseBody> poll() {
    if (failure_) {
      return dispatch_failure(*failure_);
    }
    auto reply = reply_->try_recv();
    if (reply) {
      return std::move(*reply);
    }
    if (reply.error() == support::RecvError::Closed) {
      return dispatch_failure(
          support::Error::msg("recorder worker dropped reply channel without responding"));
    }
    return std::nullopt;
  }

  void set_waker(support::Waker waker) {
    if (reply_) reply_->set_waker(std::move(waker));
  }

 private:
  // One constructor for each outcome: g++ 12 warns falsely of an uninitialised error when an
  // empty std::optional<support::Error> is moved in (with the sanitizers on).
  explicit PendingReply(support::OneshotReceiver<ResponseBody> reply) : reply_(std::move(reply)) {}
  explicit PendingReply(support::Error failure) : failure_(std::move(failure)) {}

  std::optional<support::OneshotReceiver<ResponseBody>> reply_;
  std::optional<support::Error> failure_;
};

// ---- Connections and sessions ----

enum class SessionEnd { Disconnected, Rejected, Shutdown, Failed };

struct ConnectionOutcome {
  SessionEnd end;
  // Set for Failed; also for Shutdown when the answer to `shutdown` could not be written.
  std::optional<IoError> error;
};

ConnectionOutcome failed(IoError error) {
  return {SessionEnd::Failed, std::move(error)};
}

struct InFlightRequest {
  std::uint64_t id;
  bool shutdown;
  PendingReply reply;
};

struct QueuedRequest {
  std::uint64_t id;
  Command command;
};

struct LineInput {
  MessageResult result;
};
struct CompletionInput {
  std::uint64_t id;
  bool shutdown;
  ResponseBody body;
};
struct EventInput {
  std::expected<EventEnvelope, support::BroadcastError> result;
};
// The recorder has answered the shutdown a stop request sent it.
struct StoppedInput {};
using SessionInput = std::variant<LineInput, CompletionInput, EventInput, StoppedInput>;

// An authenticated connection: its requests, its in-flight request and its event receiver.
class Session {
 public:
  Session(PipeConnection& connection, std::shared_ptr<IpcController> controller,
          std::minstd_rand& random, const asio::any_io_executor& executor, ServeStop* stop)
      : connection_(connection),
        random_(random),
        wakeup_(std::make_shared<Wakeup>(executor)),
        remote_(executor, wakeup_),
        controller_(std::move(controller)),
        events_(controller_->event_receiver()),
        stop_(stop) {
    events_->set_waker(remote_->waker());
    if (stop_)
      stop_->set_waker([wakeup = std::weak_ptr<Wakeup>(wakeup_)] {
        if (auto target = wakeup.lock()) target->notify();
      });
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (stop_) stop_->set_waker(nullptr);
  }

  // Releases, in this order (members go in reverse order of declaration): the stop's
  // shutdown, the in-flight request, the queue, the event receiver, the controller share;
  // then the remote wake-ups are closed.

  asio::awaitable<ConnectionOutcome> run();

 private:
  asio::awaitable<ConnectionOutcome> serve_inputs();
  asio::awaitable<SessionInput> next_session_input();
  std::optional<SessionInput> poll_input(int which);
  void arm_read_wait();
  void start(std::uint64_t id, Command command);
  asio::awaitable<std::optional<ConnectionOutcome>> on_line(ClientMessage message);
  asio::awaitable<std::optional<ConnectionOutcome>> on_completion(CompletionInput completion);
  asio::awaitable<std::optional<ConnectionOutcome>> on_event(EventInput input);
  asio::awaitable<ConnectionOutcome> on_stopped();
  asio::awaitable<std::optional<ConnectionOutcome>> write_pending_events();

  PipeConnection& connection_;
  std::minstd_rand& random_;
  std::shared_ptr<Wakeup> wakeup_;
  RemoteWake::Owner remote_;
  std::shared_ptr<IpcController> controller_;
  std::optional<support::BroadcastReceiver<EventEnvelope>> events_;
  std::deque<QueuedRequest> queue_;
  std::optional<InFlightRequest> in_flight_;
  ServeStop* stop_;  // not owned: the serve loop's, which outlives the session; may be null
  // The shutdown sent to the recorder once the stop was requested.
  std::optional<PendingReply> stopping_;
};

void Session::start(std::uint64_t id, Command command) {
  const bool shutdown = is_shutdown(command);
  in_flight_.emplace(
      InFlightRequest{id, shutdown, PendingReply::start(*controller_, std::move(command))});
  in_flight_->reply.set_waker(remote_->waker());
}

void Session::arm_read_wait() {
  if (wakeup_->read_armed) return;
  wakeup_->read_armed = true;
  connection_.reader.async_wait_readable([weak = std::weak_ptr<Wakeup>(wakeup_)](std::error_code) {
    if (auto wakeup = weak.lock()) {
      wakeup->read_armed = false;
      wakeup->notify();
    }
  });
}

// Input 0: the next line; 1: the in-flight request's completion; 2: the next event; 3: the
// recorder's answer to the stop's shutdown.
std::optional<SessionInput> Session::poll_input(int which) {
  switch (which) {
    case 0:
      if (auto message = poll_message(connection_.reader)) return LineInput{std::move(*message)};
      break;
    case 1:
      if (in_flight_) {
        if (auto body = in_flight_->reply.poll()) {
          CompletionInput completion{in_flight_->id, in_flight_->shutdown, std::move(*body)};
          in_flight_.reset();
          return completion;
        }
      }
      break;
    case 2:
      if (events_) {
        auto event = events_->try_recv();
        if (event || event.error().status != support::BroadcastStatus::Empty) {
          return EventInput{std::move(event)};
        }
      }
      break;
    case 3:
      if (stopping_ && stopping_->poll()) return StoppedInput{};
      break;
  }
  return std::nullopt;
}

asio::awaitable<SessionInput> Session::next_session_input() {
  for (;;) {
    if (stop_ && stop_->requested() && !stopping_) {
      // Queued behind the request in flight, which the worker still answers first.
      stopping_.emplace(PendingReply::start(*controller_, Command{Command::Shutdown{}}));
      stopping_->set_waker(remote_->waker());
    }
    // Starting at a random input and going round keeps a busy input from starving the others.
    const int first = std::uniform_int_distribution<int>(0, 3)(random_);
    for (int step = 0; step < 4; ++step) {
      if (auto input = poll_input((first + step) % 4)) co_return std::move(*input);
    }
    arm_read_wait();
    co_await wakeup_->wait();
  }
}

asio::awaitable<std::optional<ConnectionOutcome>> Session::on_line(ClientMessage message) {
  auto* request = as_request(message);
  if (!request) {
    co_return std::nullopt;  // a second authenticate is ignored
  }
  if (is_ping(request->command)) {
    // Answered at once, even while another request is with the worker.
    auto pong = co_await handle_request(controller_, std::move(request->command));
    auto written = co_await send_message(connection_.writer, request->id, std::move(pong));
    if (!written) co_return failed(std::move(written.error()));
  } else if (!in_flight_) {
    start(request->id, std::move(request->command));
  } else {
    queue_.push_back(QueuedRequest{request->id, std::move(request->command)});
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<ConnectionOutcome>> Session::on_completion(
    CompletionInput completion) {
  if (completion.shutdown) {
    // Nothing follows the answer to `shutdown`, so what the drain published (the
    // recording's completion, its last statistics) goes out first. The worker has already
    // stopped: the loop must end even if the client missed all of it.
    auto failure = co_await write_pending_events();
    if (failure) co_return ConnectionOutcome{SessionEnd::Shutdown, std::move(failure->error)};
    auto written =
        co_await send_message(connection_.writer, completion.id, std::move(completion.body));
    co_return ConnectionOutcome{SessionEnd::Shutdown,
                                written ? std::nullopt : std::optional(std::move(written.error()))};
  }
  auto written =
      co_await send_message(connection_.writer, completion.id, std::move(completion.body));
  if (!written) co_return failed(std::move(written.error()));
  if (!queue_.empty()) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    start(next.id, std::move(next.command));
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<ConnectionOutcome>> Session::on_event(EventInput input) {
  std::optional<ServerMessage> message;
  if (input.result) {
    message = ServerMessage{ServerMessage::Event{
        std::move(input.result->epoch), input.result->revision, std::move(input.result->event)}};
  } else if (input.result.error().status == support::BroadcastStatus::Lagged) {
    message = ServerMessage{ServerMessage::EventGap{input.result.error().missed}};
  } else {
    events_.reset();  // closed: no more events in this session
    co_return std::nullopt;
  }
  auto written = co_await write_message(connection_.writer, *message);
  if (!written) co_return failed(std::move(written.error()));
  co_return std::nullopt;
}

asio::awaitable<ConnectionOutcome> Session::on_stopped() {
  // The worker answers in order and publishes a recording's completion before it answers
  // the shutdown: the request in flight has its answer and every event of the drain is in
  // the receiver by now.
  auto body = in_flight_ ? in_flight_->reply.poll() : std::nullopt;
  if (body && in_flight_->shutdown) {
    // The client's own `shutdown`, answered before the stop's: its answer is still the
    // session's last line, after the drain's events.
    CompletionInput completion{in_flight_->id, true, std::move(*body)};
    in_flight_.reset();
    auto outcome = co_await on_completion(std::move(completion));
    co_return std::move(*outcome);  // a shutdown's completion always ends the session
  }
  if (body) {
    auto written = co_await send_message(connection_.writer, in_flight_->id, std::move(*body));
    in_flight_.reset();
    if (!written) co_return failed(std::move(written.error()));
  }
  if (auto failure = co_await write_pending_events()) co_return std::move(*failure);
  co_return ConnectionOutcome{SessionEnd::Shutdown, std::nullopt};
}

// Writes, in order, every event the receiver holds now. The worker publishes what an
// operation caused before it answers, so once the session holds the worker's last answer,
// every event the worker will ever publish is here.
asio::awaitable<std::optional<ConnectionOutcome>> Session::write_pending_events() {
  while (events_) {
    EventInput input{events_->try_recv()};
    if (!input.result && input.result.error().status == support::BroadcastStatus::Empty) break;
    // Named, not a temporary: g++ 12 destroys temporaries inside a co_await twice.
    if (auto failure = co_await on_event(std::move(input))) co_return std::move(*failure);
  }
  co_return std::nullopt;
}

asio::awaitable<ConnectionOutcome> Session::run() {
  auto outcome = co_await serve_inputs();
  if (outcome.end != SessionEnd::Shutdown && in_flight_ && in_flight_->shutdown) {
    // The worker has the `shutdown` and will stop whether or not the client is still there;
    // once it has answered, serving on would only keep the process alive without a recorder.
    while (!in_flight_->reply.poll()) co_await wakeup_->wait();
    outcome.end = SessionEnd::Shutdown;
  }
  co_return outcome;
}

asio::awaitable<ConnectionOutcome> Session::serve_inputs() {
  for (;;) {
    auto input = co_await next_session_input();
    std::optional<ConnectionOutcome> outcome;
    if (auto* line = std::get_if<LineInput>(&input)) {
      if (!line->result) co_return failed(std::move(line->result.error()));
      if (!*line->result) co_return ConnectionOutcome{SessionEnd::Disconnected, std::nullopt};
      outcome = co_await on_line(std::move(**line->result));
    } else if (auto* completion = std::get_if<CompletionInput>(&input)) {
      outcome = co_await on_completion(std::move(*completion));
    } else if (std::holds_alternative<StoppedInput>(input)) {
      outcome = co_await on_stopped();
    } else {
      outcome = co_await on_event(std::move(std::get<EventInput>(input)));
    }
    if (outcome) co_return std::move(*outcome);
  }
}

ConnectionOutcome reject(std::string_view reason) {
  support::log_event(support::Level::Warn, kLogTarget, std::string(reason));
  return ConnectionOutcome{SessionEnd::Rejected, std::nullopt};
}

// Waits for the first message until `deadline`. std::nullopt: the client is authenticated.
asio::awaitable<std::optional<ConnectionOutcome>> authenticate(PipeConnection& connection,
                                                               std::string_view token,
                                                               Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (auto message = poll_message(connection.reader)) {
      if (!*message) co_return failed(std::move(message->error()));
      if (!**message) co_return ConnectionOutcome{SessionEnd::Disconnected, std::nullopt};
      const std::string* presented = authenticate_token(***message);
      if (!presented) co_return reject("rejected connection: first message was not Authenticate");
      if (!session_token_matches(*presented, token)) {
        co_return reject("rejected connection: authentication token mismatch");
      }
      co_return std::nullopt;
    }
    // Blank lines are read above but do not move the deadline.
    if (Clock::now() >= deadline) {
      co_return reject("rejected connection: no Authenticate within the deadline");
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::error_code read_error, timer_error;
    co_await (connection.reader.async_wait_readable(
                  asio::redirect_error(asio::use_awaitable, read_error)) ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  }
}

asio::awaitable<ConnectionOutcome> serve_connection(PipeConnection connection,
                                                    std::shared_ptr<IpcController> controller,
                                                    std::string_view token, ServeLimits limits,
                                                    std::minstd_rand& random, ServeStop* stop) {
  // Messages are named before they are awaited on: g++ 12 mishandles non-trivial temporaries
  // inside a co_await expression (it destroys them twice).
  const ServerMessage hello = ServerMessage::hello();
  auto written = co_await write_message(connection.writer, hello);
  if (!written) co_return failed(std::move(written.error()));
  const auto deadline = Clock::now() + limits.authentication_deadline;
  if (auto rejected = co_await authenticate(connection, token, deadline)) {
    // Rejected connections get no reply and no reason; what was written is pushed out first.
    (void)connection.writer.flush();
    co_return std::move(*rejected);
  }
  Session session(connection, std::move(controller), random, co_await asio::this_coro::executor,
                  stop);
  co_return co_await session.run();
}

// The next client, std::nullopt at the deadline or once `stop` is requested.
asio::awaitable<std::expected<std::optional<PipeConnection>, IoError>> accept_unless_stopped(
    NamedPipeListener& listener, std::optional<Clock::time_point> deadline, ServeStop* stop) {
  using namespace asio::experimental::awaitable_operators;
  if (!stop) co_return co_await listener.accept_until(deadline);
  if (stop->requested()) co_return std::nullopt;
  auto first = co_await (listener.accept_until(deadline) || stop->wait());
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

ServeStop::ServeStop(const asio::any_io_executor& executor)
    : timer_(executor, Clock::time_point::max()) {}

void ServeStop::request() {
  requested_ = true;
  timer_.cancel();
  if (waker_) waker_();
}

asio::awaitable<void> ServeStop::wait() {
  while (!requested_) {
    std::error_code cancelled;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

asio::awaitable<std::expected<void, IoError>> send_message(PipeWriter& writer, std::uint64_t id,
                                                           ResponseBody body) {
  const ServerMessage message{ServerMessage::Response{id, std::move(body)}};
  co_return co_await write_message(writer, message);
}

asio::awaitable<ResponseBody> handle_request(std::shared_ptr<IpcController> controller,
                                             Command command) {
  if (is_ping(command)) {
    co_return ResponseBody{ResponseBody::Pong{}};
  }
  auto executor = co_await asio::this_coro::executor;
  auto wakeup = std::make_shared<Wakeup>(executor);
  const RemoteWake::Owner remote(executor, wakeup);
  auto reply = PendingReply::start(*controller, std::move(command));
  reply.set_waker(remote->waker());
  for (;;) {
    if (auto body = reply.poll()) co_return std::move(*body);
    co_await wakeup->wait();
  }
}

asio::awaitable<std::expected<void, TransportError>> serve_ipc(
    NamedPipeListener listener, std::shared_ptr<IpcController> controller, std::string token,
    std::optional<std::chrono::milliseconds> idle_timeout, ServeLimits limits,
    std::shared_ptr<ServeStop> stop) {
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    std::optional<Clock::time_point> deadline;
    if (idle_timeout) deadline = Clock::now() + *idle_timeout;
    auto accepted = co_await accept_unless_stopped(listener, deadline, stop.get());
    if (!accepted) {
      co_return std::unexpected(
          TransportError(TransportErrorKind::Accept, accepted.error().message()));
    }
    if (!*accepted && stop && stop->requested()) {
      co_return std::expected<void, TransportError>{};
    }
    if (!*accepted) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*idle_timeout);
      support::log_event(support::Level::Info, kLogTarget,
                         "no client connected within the idle timeout; stopping",
                         {{"timeout_secs", static_cast<std::uint64_t>(seconds.count())}});
      co_return std::expected<void, TransportError>{};
    }
    auto outcome = co_await serve_connection(std::move(**accepted), controller, token, limits,
                                             random, stop.get());
    if (outcome.error && outcome.end == SessionEnd::Shutdown) {
      support::log_event(
          support::Level::Warn, kLogTarget, "session ended with error during shutdown; stopping",
          {{"error",
            TransportError(TransportErrorKind::Connection, outcome.error->message()).text()}});
    } else if (outcome.error) {
      support::log_event(
          support::Level::Warn, kLogTarget, "session ended with error; continuing to accept",
          {{"error",
            TransportError(TransportErrorKind::Connection, outcome.error->message()).text()}});
    }
    if (outcome.end == SessionEnd::Shutdown || (stop && stop->requested())) {
      co_return std::expected<void, TransportError>{};
    }
  }
}

}  // namespace tolvar_transport
