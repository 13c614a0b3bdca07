// Measures the round trip of an authenticated `ping` through the real serve loop, and, in the
// same run, a bare echo of the same bytes over a Unix socket by a thread doing nothing else,
// then prints both and their ratio. The endpoint's own cost is the difference. Every reply
// is checked, the endpoint's to be the request's pong and the echo's to be the ping: a run
// answered otherwise (an error, a refused connection) fails rather than print its times.
//
//   build/bench/ipc_ping_bench [ROUND_TRIPS]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "tolvar_transport/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvar_transport::Command;
using tolvar_transport::EventEnvelope;
using tolvar_transport::ResponseBody;

const std::string kPing = R"({"request":{"id":1,"command":"ping"}})"
                          "\n";
const std::string kPong = R"({"response":{"id":1,"body":"pong"}})"
                          "\n";

// Only `ping` is sent, and the server answers it without the recorder.
class IdleController : public tolvar_transport::IpcController {
 public:
  std::expected<void, support::Error> send(Command, support::OneshotSender<ResponseBody>) override {
    return std::unexpected(support::Error::msg("recorder worker has terminated"));
  }
  support::BroadcastReceiver<EventEnvelope> event_receiver() override {
    return events_.subscribe();
  }

 private:
  support::BroadcastSender<EventEnvelope> events_ = support::broadcast<EventEnvelope>(64);
};

int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads up to and including the next newline (the benchmark's lines arrive whole).
std::string read_line(int fd) {
  std::string line;
  char buffer[256];
  while (line.empty() || line.back() != '\n') {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

// Wake-ups across CPUs cost tens of microseconds on a virtual machine and dwarf both code
// paths (measured here: a blocking echo takes 3.3 us with client and server on one CPU and
// 60 us on two), so each placement is measured for both servers alike.
void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Every reply must be `reply`: a round trip answered otherwise (an error, a refusal) did
// other work than the one measured.
double mean_round_trip_us(int fd, int round_trips, const std::string& reply) {
  int others = 0;
  std::string line;
  const auto start = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    send_all(fd, kPing);
    line = read_line(fd);
    others += line != reply;
  }
  const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
  if (others > 0) {
    throw std::runtime_error(std::to_string(others) + " of " + std::to_string(round_trips) +
                             " replies were not " + reply.substr(0, reply.size() - 1) +
                             "; the last: " + line);
  }
  return elapsed.count() / round_trips;
}

// The real serve loop on its own thread, with an authenticated client.
class Endpoint {
 public:
  Endpoint(const std::filesystem::path& path, int cpu) {
    auto listener = tolvar_transport::NamedPipeListener::bind(io_.get_executor(), path.string());
    if (!listener) throw std::runtime_error("bind failed: " + listener.error().message());
    asio::co_spawn(
        io_,
        tolvar_transport::serve_ipc(std::move(*listener), std::make_shared<IdleController>(),
                                    "bench-token", std::nullopt),
        asio::detached);
    thread_ = std::thread([this, cpu] {
      pin_to(cpu);
      io_.run();
    });
    fd_ = connect_to(path);
    read_line(fd_);  // hello
    send_all(fd_, R"({"authenticate":{"token":"bench-token"}})"
                  "\n");
  }
  ~Endpoint() {
    ::close(fd_);
    io_.stop();
    thread_.join();
  }
  int fd() const { return fd_; }

 private:
  asio::io_context io_;
  std::thread thread_;
  int fd_ = -1;
};

// A thread that echoes every byte back, doing nothing else.
class Echo {
 public:
  Echo(const std::filesystem::path& path, int cpu) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1) != 0) {
      throw std::runtime_error("echo bind failed");
    }
    thread_ = std::thread([this, cpu] {
      pin_to(cpu);
      const int fd = ::accept(listener_, nullptr, nullptr);
      char buffer[256];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    });
    fd_ = connect_to(path);
  }
  ~Echo() {
    ::close(fd_);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  std::thread thread_;
  int fd_ = -1;
};

struct Figures {
  double ping_us;
  double echo_us;
  double lowest_ratio;  // of a batch of pings to its neighbouring batch of echoes
  double highest_ratio;
};

Figures measure(const std::filesystem::path& folder, int round_trips, int client_cpu,
                int server_cpu) {
  constexpr int kBatches = 10;
  pin_to(client_cpu);
  std::vector<double> ping;
  std::vector<double> echo;
  Endpoint endpoint(folder / "endpoint.sock", server_cpu);
  Echo bare(folder / "echo.sock", server_cpu);
  mean_round_trip_us(endpoint.fd(), round_trips / 10, kPong);  // warm-up
  mean_round_trip_us(bare.fd(), round_trips / 10, kPing);
  // Interleaved batches, so that a burst of load elsewhere on the machine hits both alike.
  for (int batch = 0; batch < kBatches; ++batch) {
    ping.push_back(mean_round_trip_us(endpoint.fd(), round_trips / kBatches, kPong));
    echo.push_back(mean_round_trip_us(bare.fd(), round_trips / kBatches, kPing));
  }
  std::vector<double> ratios;
  for (int batch = 0; batch < kBatches; ++batch) ratios.push_back(ping[batch] / echo[batch]);
  const auto [lowest, highest] = std::ranges::minmax(ratios);
  return {bench::median(ping), bench::median(echo), lowest, highest};
}

void print(const char* placement, const Figures& f) {
  std::printf(
      "%s: ping over the endpoint %.2f us, bare Unix-socket echo %.2f us, ratio %.2f (batch by "
      "batch %.2f to %.2f)\n",
      placement, f.ping_us, f.echo_us, f.ping_us / f.echo_us, f.lowest_ratio, f.highest_ratio);
}

}  // namespace

int main(int argc, char** argv) {
  // Each batch and the warm-up take a tenth.
  const int round_trips = std::max(100, argc > 1 ? std::atoi(argv[1]) : 20000);
  std::string folder = (std::filesystem::temp_directory_path() / "tolvar-bench.XXXXXX").string();
  if (!mkdtemp(folder.data())) return 1;
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof(allowed), &allowed);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  std::printf("round trips: %d of each per placement, median of 10 interleaved batches\n",
              round_trips);
  try {
    const Figures same = measure(folder, round_trips, cpus[0], cpus[0]);
    print("client and server on one CPU", same);
    if (cpus.size() > 1) {
      print("client and server on two CPUs", measure(folder, round_trips, cpus[0], cpus[1]));
    }
    std::printf("target: ratio at most 2.00 (on one CPU: %s)\n",
                same.ping_us <= 2 * same.echo_us ? "met" : "missed");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ipc_ping_bench: %s\n", e.what());
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::filesystem::remove_all(folder);
  return 0;
}
