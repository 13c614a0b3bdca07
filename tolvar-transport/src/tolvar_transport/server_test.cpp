#include "tolvar_transport/server.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "tolvar_transport/fake_controller_test_util.h"
#include "tolvar_transport/pipe/test_client.h"

namespace tolvar_transport {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::UnixClient;

constexpr const char* kToken = "s3cret-token";
const std::string kHello = R"({"hello":{"protocol_version":1,"server_version":"0.2.1"}})"
                           "\n";
const std::string kAuthenticate = R"({"authenticate":{"token":"s3cret-token"}})"
                                  "\n";

std::string request(std::uint64_t id, const std::string& command) {
  return R"({"request":{"id":)" + std::to_string(id) + R"(,"command":)" + command + "}}\n";
}

std::string response(std::uint64_t id, const std::string& body) {
  return R"({"response":{"id":)" + std::to_string(id) + R"(,"body":)" + body + "}}\n";
}

RecorderEvent big_event(const std::string& text) {
  return recorder_event::EncoderError{std::nullopt, text};
}

std::string version_response(std::uint64_t id, const std::string& name) {
  return response(id, R"({"version":{"version":")" + name + R"("}})");
}

// Runs a real serve loop on a socket in a temporary folder, on a thread of its own, with a
// fake controller; the test plays the client.
class ServeLoop : public ::testing::Test {
 protected:
  void start(std::optional<std::chrono::milliseconds> idle_timeout = std::nullopt,
             std::chrono::milliseconds auth_deadline = 2s) {
    auto listener = NamedPipeListener::bind(io_.get_executor(), path().string());
    ASSERT_TRUE(listener) << listener.error().message();
    asio::co_spawn(io_,
                   serve_ipc(std::move(*listener), controller_, kToken, idle_timeout,
                             ServeLimits{auth_deadline}, stop_),
                   [this](std::exception_ptr failure, std::expected<void, TransportError> result) {
                     if (failure) std::rethrow_exception(failure);
                     std::lock_guard lock(mutex_);
                     result_ = std::move(result);
                     finished_.notify_all();
                   });
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::filesystem::path path() const { return dir_.path() / "tolvar.sock"; }

  // Connects and reads the hello.
  UnixClient greeted() {
    auto client = UnixClient::connect(path());
    if (!client) throw std::runtime_error("connect failed");
    EXPECT_EQ(client->read_line(5s), kHello);
    return std::move(*client);
  }

  UnixClient authenticated() {
    auto client = greeted();
    client.send(kAuthenticate);
    return client;
  }

  // The serve loop's result once it has ended, or std::nullopt if it runs on past `limit`.
  std::optional<std::expected<void, TransportError>> wait_for_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, limit, [&] { return result_.has_value(); });
    return result_;
  }

  // Asks the loop to stop, on its own thread.
  void request_stop() {
    asio::post(io_, [this] { stop_->request(); });
  }

  TempDir dir_;
  std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>();
  asio::io_context io_;
  std::shared_ptr<ServeStop> stop_ = std::make_shared<ServeStop>(io_.get_executor());
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::optional<std::expected<void, TransportError>> result_;  // guarded by mutex_
};

TEST_F(ServeLoop, GreetsFirstThenAnswersNothingToTheTokenAndPongsAPing) {
  start();
  auto client = authenticated();
  EXPECT_EQ(client.read_for(200ms).bytes, "") << "authentication succeeds silently";
  client.send(request(7, R"("ping")"));
  EXPECT_EQ(client.read_line(5s), response(7, R"("pong")"));
  // A second authenticate is ignored; ids are only echoed, so a repeated id is answered twice.
  client.send(kAuthenticate + request(7, R"({"ping":null})") + request(7, R"("get_version")"));
  EXPECT_EQ(client.read_line(5s), response(7, R"("pong")"));
  EXPECT_EQ(client.read_line(5s), version_response(7, "get_version"));
}

struct RejectionCase {
  const char* name;
  std::string first_bytes;  // sent after the hello
  const char* warning;
};

class Rejections : public ServeLoop, public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(Rejections, CloseWithoutBytesLogTheReasonAndServeTheNextClient) {
  ScopedLogCapture logs;
  start(std::nullopt, 300ms);
  {
    auto client = greeted();
    client.send(GetParam().first_bytes);
    auto after = client.read_for(5s);
    EXPECT_EQ(after.bytes, "");
    EXPECT_TRUE(after.closed);
  }
  EXPECT_EQ(logs->with_message(GetParam().warning).size(), 1u);
  for (auto& e : logs->events()) EXPECT_EQ(e.target, "tolvar_transport::server");
  EXPECT_TRUE(controller_->journal().empty()) << "a rejected request never reaches the worker";

  auto next = authenticated();
  next.send(request(1, R"("ping")"));
  EXPECT_EQ(next.read_line(5s), response(1, R"("pong")"));
}

INSTANTIATE_TEST_SUITE_P(
    Authentication, Rejections,
    ::testing::Values(RejectionCase{"wrong_token",
                                    R"({"authenticate":{"token":"s3cret-tokeN"}})"
                                    "\n",
                                    "rejected connection: authentication token mismatch"},
                      RejectionCase{"token_prefix",
                                    R"({"authenticate":{"token":"s3cret"}})"
                                    "\n",
                                    "rejected connection: authentication token mismatch"},
                      RejectionCase{"request_first", request(1, R"("shutdown")"),
                                    "rejected connection: first message was not Authenticate"},
                      RejectionCase{"nothing", "",
                                    "rejected connection: no Authenticate within the deadline"},
                      RejectionCase{"blank_lines_do_not_count", "\n   \r\n\t\n",
                                    "rejected connection: no Authenticate within the deadline"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServeLoop, BlankLinesDoNotExtendTheAuthenticationDeadline) {
  ScopedLogCapture logs;
  start(std::nullopt, 500ms);
  auto client = greeted();
  // A blank line every 100 ms for up to 5 s: were each one to restart the deadline, the
  // connection would outlive them all.
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    closed = client.read_for(100ms).closed;
    if (!closed) {
      try {
        client.send("\n");
      } catch (const std::exception&) {
        closed = true;
      }
    }
  }
  EXPECT_TRUE(closed) << "still open after 5 s of blank lines";
  EXPECT_EQ(logs->with_message("rejected connection: no Authenticate within the deadline").size(),
            1u);
}

TEST_F(ServeLoop, ClientThatLeavesAfterTheHelloIsNotLogged) {
  ScopedLogCapture logs;
  start();
  greeted();  // and gone
  auto next = authenticated();
  next.send(request(2, R"("ping")"));
  EXPECT_EQ(next.read_line(5s), response(2, R"("pong")"));
  EXPECT_TRUE(logs->events().empty());
}

TEST_F(ServeLoop, ClientGoneBeforeTheAcceptFailsTheHelloAndTheLoopGoesOn) {
  ScopedLogCapture logs;
  // Connects and leaves before the loop waits for it.
  auto listener = NamedPipeListener::bind(io_.get_executor(), path().string());
  ASSERT_TRUE(listener);
  UnixClient::connect(path());
  auto spawned = std::move(*listener);
  asio::co_spawn(io_, serve_ipc(std::move(spawned), controller_, kToken, std::nullopt),
                 asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  auto next = authenticated();
  next.send(request(3, R"("ping")"));
  EXPECT_EQ(next.read_line(5s), response(3, R"("pong")"));
  auto warnings = logs->with_message("session ended with error; continuing to accept");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, support::Level::Warn);
  EXPECT_EQ(support::field_text(warnings[0].fields.at(0).value),
            "connection I/O failed: Broken pipe (os error 32)");
}

TEST_F(ServeLoop, PingOvertakesASlowRequestAndTheQueueRunsInOrder) {
  controller_->hold("get_scene_status");
  start();
  auto client = authenticated();
  // The session reads lines in order, so once the last ping is answered it has dealt with the
  // third request: queued it, or (wrongly) handed it to the worker beside the first.
  client.send(request(1, R"("get_scene_status")") + request(2, R"("ping")") +
              request(3, R"("get_recorder_snapshot")") + request(4, R"("ping")"));
  EXPECT_EQ(client.read_line(5s), response(2, R"("pong")"));
  EXPECT_EQ(client.read_line(5s), response(4, R"("pong")"));
  ASSERT_TRUE(controller_->wait_for_journal(1, 5s));
  EXPECT_EQ(controller_->forwarded(), std::vector<std::string>{"get_scene_status"})
      << "the third request waits in the session until the first is answered";
  EXPECT_EQ(controller_->journal(), std::vector<std::string>{"recv:get_scene_status"});

  controller_->release();
  EXPECT_EQ(client.read_line(5s), version_response(1, "get_scene_status"));
  EXPECT_EQ(client.read_line(5s), version_response(3, "get_recorder_snapshot"));
  EXPECT_EQ(
      controller_->journal(),
      (std::vector<std::string>{"recv:get_scene_status", "answer:get_scene_status",
                                "recv:get_recorder_snapshot", "answer:get_recorder_snapshot"}));
  EXPECT_EQ(controller_->forwarded(),
            (std::vector<std::string>{"get_scene_status", "get_recorder_snapshot"}));
}

TEST_F(ServeLoop, ShutdownQueuedBehindOthersRunsLastAndEndsTheLoop) {
  ScopedLogCapture logs;
  start();
  auto client = authenticated();
  client.send(request(1, R"("get_version")") + request(2, R"("shutdown")") +
              request(3, R"("get_version")") + request(4, R"("ping")"));
  // The ping may overtake the others; the rest keep their order and nothing follows the ack.
  std::vector<std::string> lines;
  for (auto line = client.read_line(5s); line; line = client.read_line(5s)) lines.push_back(*line);
  std::erase(lines, response(4, R"("pong")"));
  EXPECT_EQ(lines, (std::vector<std::string>{version_response(1, "get_version"),
                                             response(2, R"("ack")")}));
  EXPECT_TRUE(client.read_for(1s).closed);
  auto result = wait_for_end(5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(controller_->journal(),
            (std::vector<std::string>{"recv:get_version", "answer:get_version", "recv:shutdown",
                                      "answer:shutdown"}));
  EXPECT_TRUE(logs->events().empty());
}

TEST_F(ServeLoop, ShutdownEndsTheLoopEvenWhenItsAnswerCannotBeWritten) {
  ScopedLogCapture logs;
  controller_->hold("shutdown");
  start();
  auto client = authenticated();
  client.send(request(1, R"("shutdown")"));
  ASSERT_TRUE(controller_->wait_for_journal(1, 5s));
  client.shutdown_read();
  controller_->release();
  auto result = wait_for_end(5s);
  ASSERT_TRUE(result) << "the worker has stopped; the loop must not wait for clients";
  EXPECT_TRUE(*result);
  auto warnings = logs->with_message("session ended with error during shutdown; stopping");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(support::field_text(warnings[0].fields.at(0).value),
            "connection I/O failed: Broken pipe (os error 32)");
  EXPECT_TRUE(logs->with_message("session ended with error; continuing to accept").empty());
}

TEST_F(ServeLoop, ShutdownHandedToTheWorkerEndsTheLoopWhenTheClientLeaves) {
  ScopedLogCapture logs;
  controller_->hold("shutdown");
  start();
  {
    auto client = authenticated();
    client.send(request(1, R"("shutdown")"));
    ASSERT_TRUE(controller_->wait_for_journal(1, 5s));
  }
  EXPECT_FALSE(wait_for_end(300ms)) << "the loop waits for the worker's answer";
  controller_->release();
  auto result = wait_for_end(5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(logs->events().empty());
}

// The answer to `shutdown` is the last line a client gets, so whatever the drain published
// before it (a recording's completion, its last statistics) must be written ahead of it.
TEST_F(ServeLoop, ShutdownWritesEveryEventPublishedBeforeItsAnswerFirstAndInOrder) {
  ScopedLogCapture logs;
  controller_->hold("shutdown");
  for (const char* text : {"completion", "last statistics", "one more"}) {
    controller_->announce("shutdown", big_event(text));
  }
  start();
  auto client = authenticated();
  client.send(request(1, R"("ping")"));
  ASSERT_EQ(client.read_line(5s), response(1, R"("pong")")) << "the session receives events";
  client.send(request(2, R"("shutdown")"));
  ASSERT_TRUE(controller_->wait_for_journal(1, 5s));
  // The session's thread stays busy until the worker has published and answered, so the
  // session finds the answer and all three events ready at once: a session that took up
  // the answer as soon as it saw it would end before writing most of them.
  asio::post(io_, [this] {
    controller_->wait_for_journal(2, 5s);
    std::this_thread::sleep_for(50ms);  // the answer is sent just after its journal entry
  });
  controller_->release();

  std::vector<std::string> seen;
  for (auto line = client.read_line(5s); line; line = client.read_line(5s)) {
    auto value = nlohmann::json::parse(*line);
    if (!value.contains("event")) {
      seen.push_back(*line);
      continue;
    }
    const auto& event = value["event"];
    seen.push_back(event["event"]["encoder_error"]["message"].get<std::string>() + " #" +
                   std::to_string(event["revision"].get<std::uint64_t>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"completion #1", "last statistics #2", "one more #3",
                                            response(2, R"("ack")")}));
  auto result = wait_for_end(5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(logs->events().empty());
}

TEST_F(ServeLoop, StopMidSessionShutsTheRecorderDownAfterTheRequestInFlightAndPassesItsEventsOn) {
  ScopedLogCapture logs;
  controller_->hold("get_scene_status");
  controller_->announce("shutdown", big_event("drained"));
  start();
  auto client = authenticated();
  client.send(request(1, R"("get_scene_status")"));
  ASSERT_TRUE(controller_->wait_for_journal(1, 5s));
  request_stop();
  EXPECT_FALSE(wait_for_end(300ms)) << "the recorder has not answered yet";
  controller_->release();
  // The shutdown's event and the answer in flight are both ready once the recorder has moved
  // on to the shutdown, and the session writes whichever it takes up first.
  auto first = client.read_line(5s);
  auto second = client.read_line(5s);
  ASSERT_TRUE(first && second);
  auto is_answer = [](const std::string& line) {
    return line == version_response(1, "get_scene_status");
  };
  EXPECT_NE(is_answer(*first), is_answer(*second)) << *first << "\n" << *second;
  const auto& event = is_answer(*first) ? *second : *first;
  EXPECT_EQ(nlohmann::json::parse(event)["event"]["event"]["encoder_error"]["message"], "drained");
  EXPECT_TRUE(client.read_for(1s).closed) << "no answer to a shutdown the client did not send";
  auto result = wait_for_end(5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(controller_->journal(),
            (std::vector<std::string>{"recv:get_scene_status", "answer:get_scene_status",
                                      "recv:shutdown", "answer:shutdown"}));
  EXPECT_TRUE(logs->events().empty());
}

// A stop (a signal) that comes while the client's own `shutdown` drains: the recorder answers
// the client's shutdown and drops the stop's, and the session finds both ready at once. It
// picks among ready inputs at random, so each run is a fresh draw of which it takes up first.
class StopDuringAShutdown : public ServeLoop, public ::testing::WithParamInterface<int> {};

TEST_P(StopDuringAShutdown, TheDrainsEventsStillComeBeforeTheAckAndNothingAfterIt) {
  controller_->hold("shutdown");
  controller_->announce("shutdown", big_event("completion"));
  start();
  auto client = authenticated();
  client.send(request(1, R"("shutdown")"));
  ASSERT_TRUE(controller_->wait_for_journal(1, 5s));
  request_stop();
  // Keeps the session's thread busy until the worker has answered one shutdown and ended.
  asio::post(io_, [this] {
    controller_->wait_for_journal(2, 5s);
    std::this_thread::sleep_for(50ms);
  });
  controller_->release();
  std::vector<std::string> seen;
  for (auto line = client.read_line(5s); line; line = client.read_line(5s)) {
    auto value = nlohmann::json::parse(*line);
    seen.push_back(value.contains("event")
                       ? value["event"]["event"]["encoder_error"]["message"].get<std::string>()
                       : *line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"completion", response(1, R"("ack")")}));
  auto result = wait_for_end(5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

INSTANTIATE_TEST_SUITE_P(Draws, StopDuringAShutdown, ::testing::Range(0, 10));

TEST_F(ServeLoop, StopWithoutAClientEndsTheLoopAtOnceAndLeavesTheRecorderToItsRelease) {
  start(1h);
  request_stop();
  auto result = wait_for_end(5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(controller_->journal().empty());
}

TEST_F(ServeLoop, DispatchFailuresBecomeInternalErrorBodies) {
  controller_->drop("get_scene_status");
  start();
  auto client = authenticated();
  client.send(request(1, R"("get_scene_status")"));
  EXPECT_EQ(
      client.read_line(5s),
      response(
          1,
          R"({"error":{"message":"controller dispatch failed: recorder worker dropped reply channel without responding","code":"internal"}})"));
  controller_->terminate_worker();
  client.send(request(2, R"("get_version")"));
  EXPECT_EQ(
      client.read_line(5s),
      response(
          2,
          R"({"error":{"message":"controller dispatch failed: recorder worker has terminated","code":"internal"}})"));
  client.send(request(3, R"("ping")"));
  EXPECT_EQ(client.read_line(5s), response(3, R"("pong")")) << "ping needs no worker";
}

// Returns once the server has filled the client's socket and stopped writing.
void wait_until_writes_stall(const UnixClient& client) {
  int queued = -1;
  for (int unchanged = 0; unchanged < 3;) {
    std::this_thread::sleep_for(50ms);
    int now = 0;
    ioctl(client.fd(), FIONREAD, &now);
    unchanged = now > 0 && now == queued ? unchanged + 1 : 0;
    queued = now;
  }
}

TEST_F(ServeLoop, EventsFollowAuthenticationAndALaggingClientGetsOneGap) {
  start();
  controller_->publish(
      recorder_event::FrameDropped{1});  // published before authenticating: never seen
  auto client = authenticated();
  client.send(request(1, R"("ping")"));
  ASSERT_EQ(client.read_line(5s), response(1, R"("pong")"));

  // Big events fill the socket while the client does not read, so the session blocks on a
  // write and the broadcast drops what it cannot keep.
  const std::string big(100000, 'x');
  constexpr std::uint64_t kFirst = 8;  // 800 kB: more than the socket holds
  constexpr std::uint64_t kPublished = 300;
  for (std::uint64_t i = 0; i < kFirst; ++i) controller_->publish(big_event(big));
  wait_until_writes_stall(client);
  for (std::uint64_t i = kFirst; i < kPublished; ++i) controller_->publish(big_event(big));

  std::uint64_t last = 1;  // the revision of the event published before the session began
  std::vector<std::uint64_t> gaps;
  std::size_t after_gap = 0;
  while (last < kPublished + 1) {
    auto line = client.read_line(10s);
    ASSERT_TRUE(line) << "events stopped at revision " << last;
    auto value = nlohmann::json::parse(*line);
    if (value.contains("event_gap")) {
      gaps.push_back(value["event_gap"]["missed"]);
      last += gaps.back();
      continue;
    }
    ASSERT_EQ(value["event"]["epoch"], "0123456789abcdef0123456789abcdef");
    const std::uint64_t revision = value["event"]["revision"];
    ASSERT_EQ(revision, last + 1) << "every event not reported missing arrives, in order";
    last = revision;
    if (!gaps.empty()) ++after_gap;
  }
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_GT(gaps[0], 0u);
  EXPECT_EQ(after_gap, 64u) << "after the gap come the 64 events the broadcast keeps";
}

TEST_F(ServeLoop, UndecodableLineEndsOnlyThatConnection) {
  ScopedLogCapture logs;
  start();
  {
    auto client = authenticated();
    client.send("{\"request\":nope}\n");
    auto after = client.read_for(5s);
    EXPECT_EQ(after.bytes, "");
    EXPECT_TRUE(after.closed);
  }
  auto next = authenticated();
  next.send(request(5, R"("ping")"));
  EXPECT_EQ(next.read_line(5s), response(5, R"("pong")"));
  auto warnings = logs->with_message("session ended with error; continuing to accept");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at(0).name, "error");
  EXPECT_TRUE(support::field_text(warnings[0].fields.at(0).value)
                  .starts_with("connection I/O failed: deserialization failed: "))
      << support::field_text(warnings[0].fields.at(0).value);
}

// A client may put a secret anywhere in a line the reader refuses: the log names the
// refusal but shows none of the client's text.
TEST_F(ServeLoop, ARefusedLineLogsNoneOfTheClientsTexts) {
  const std::string secret = "s3cret-token";
  const std::string lines[] = {
      R"({"authenticate":")" + secret + R"("})",
      R"({")" + secret + R"(":{"token":"x"}})",
      request(1, R"(")" + secret + R"(")"),
      R"({"request":{"id":")" + secret + R"(","command":"ping"}})",
      request(1, R"({"start_recording":{"recording":[")" + secret + R"("]}})"),
      // Held values: the stream key in place of a tag, and as a key a strict record refuses.
      request(1, R"({"validate_recorder_settings":{"patch":{"output":{"kind":")" + secret +
                     R"(","key":"k"}}}})"),
      request(1, R"({"validate_recorder_settings":{"patch":{"output":{"kind":"stream","url":)"
                 R"("rtmp://h/app","key":5,"x":")" +
                     secret + R"("}}}})"),
      request(1, R"({"validate_recorder_settings":{"patch":{"encoders":{"video":{")" + secret +
                     R"(":1}}}}})"),
  };
  ScopedLogCapture logs;
  start();
  for (const auto& line : lines) {
    for (const bool first_message : {true, false}) {
      SCOPED_TRACE(line + (first_message ? " (first message)" : " (in a session)"));
      auto client = first_message ? greeted() : authenticated();
      client.send(line + "\n");
      auto after = client.read_for(5s);
      EXPECT_EQ(after.bytes, "");
      EXPECT_TRUE(after.closed);
    }
  }
  auto next = authenticated();  // the serve loop has logged every earlier connection's end
  next.send(request(5, R"("ping")"));
  EXPECT_EQ(next.read_line(5s), response(5, R"("pong")"));

  auto warnings = logs->with_message("session ended with error; continuing to accept");
  EXPECT_EQ(warnings.size(), 2 * std::size(lines));
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(support::field_text(warnings[0].fields.at(0).value),
            "connection I/O failed: deserialization failed: invalid type: string <12 bytes "
            "withheld>, expected struct variant ClientMessage::Authenticate at line 1 column 30");
  for (const auto& event : logs->events()) {
    EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
    for (const auto& field : event.fields) {
      const std::string text = support::field_text(field.value);
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST_F(ServeLoop, IdleTimeoutRunsOnlyWhileNoClientIsConnected) {
  ScopedLogCapture logs;
  start(1s);
  {
    auto client = authenticated();
    std::this_thread::sleep_for(1500ms);  // longer than the idle timeout, inside a session
    client.send(request(1, R"("ping")"));
    EXPECT_EQ(client.read_line(5s), response(1, R"("pong")"));
    EXPECT_FALSE(wait_for_end(0ms));
  }
  // The timeout starts again when the client leaves; a deadline counted from before the session
  // would already have passed.
  EXPECT_FALSE(wait_for_end(500ms)) << "stopped before a whole idle timeout without a client";
  auto result = wait_for_end(5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  auto stops = logs->with_message("no client connected within the idle timeout; stopping");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].level, support::Level::Info);
  EXPECT_EQ(stops[0].target, "tolvar_transport::server");
  EXPECT_EQ(stops[0].fields.at(0).name, "timeout_secs");
  EXPECT_EQ(support::field_text(stops[0].fields.at(0).value), "1");
  EXPECT_FALSE(std::filesystem::exists(path())) << "the listener removed its socket";
}

}  // namespace
}  // namespace tolvar_transport

namespace tolvar_transport {
namespace {

// What the shell does when the supervisor exits: stop the runtime and drop it with the serve
// loop in the middle of a session.
TEST_F(ServeLoop, DroppingTheRuntimeMidSessionReleasesTheEndpointAndTheController) {
  controller_->hold("get_scene_status");
  auto io = std::make_unique<asio::io_context>();
  auto listener = NamedPipeListener::bind(io->get_executor(), path().string());
  ASSERT_TRUE(listener);
  asio::co_spawn(*io, serve_ipc(std::move(*listener), controller_, kToken, std::nullopt),
                 asio::detached);
  std::thread runner([&] { io->run(); });
  auto client = authenticated();
  client.send(request(1, R"("get_scene_status")") + request(2, R"("get_version")"));
  ASSERT_TRUE(controller_->wait_for_journal(1, 5s));

  io->stop();
  runner.join();
  io.reset();
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(controller_.use_count(), 1) << "every share of the controller is released";
  EXPECT_TRUE(client.read_for(1s).closed);
  controller_->release();
}

}  // namespace
}  // namespace tolvar_transport

namespace tolvar_transport {
namespace {

// How the shell races the serve loop against the supervisor's exit: the loop, waiting for a
// client or in the middle of a session, must give way and release what it holds.
class RaceLoser : public ServeLoop, public ::testing::WithParamInterface<bool> {};

TEST_P(RaceLoser, ServeLoopGivesWayToAnotherOperationAndReleasesEverything) {
  using namespace asio::experimental::awaitable_operators;
  const bool in_session = GetParam();
  controller_->hold("get_scene_status");
  auto listener = NamedPipeListener::bind(io_.get_executor(), path().string());
  ASSERT_TRUE(listener);
  std::atomic<bool> race_over = false;
  asio::steady_timer parent_exit(io_, std::chrono::steady_clock::time_point::max());
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::error_code ignored;  // the "exit" must complete without error to win the race
        co_await (serve_ipc(std::move(*listener), controller_, kToken, std::nullopt) ||
                  parent_exit.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
        race_over = true;
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  std::optional<UnixClient> client;
  if (in_session) {
    client = authenticated();
    client->send(request(1, R"("get_scene_status")"));
    ASSERT_TRUE(controller_->wait_for_journal(1, 5s));
  }
  asio::post(io_, [&] { parent_exit.cancel(); });
  for (int i = 0; i < 100 && !race_over; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(race_over);
  EXPECT_FALSE(std::filesystem::exists(path()));
  if (client) {
    EXPECT_TRUE(client->read_for(2s).closed);
  }
  controller_->release();
}

INSTANTIATE_TEST_SUITE_P(WhileWaitingAndInSession, RaceLoser, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "InSession" : "WhileWaiting";
                         });

}  // namespace
}  // namespace tolvar_transport
