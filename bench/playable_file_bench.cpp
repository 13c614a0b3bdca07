// Measures the file check a file recording's completion runs (is the finished file
// playable): how long it takes on a recording of at least 1 GB, as MP4 (its index at the
// end, as libobs's muxer writes it) and as Matroska. The check reads the headers and the
// first packets only, so its time must not grow with the file (target: under 200 ms).
//
//   build/bench/playable_file_bench [--runs N] [--keep DIR]
//
// The files are made with ffmpeg (15 s of a noisy 1280x720 60 fps picture, MPEG-4 part 2
// at quality 2 with AAC: about 1.05 GB each) in a temporary folder, or taken from DIR when
// they are there already (`--keep` leaves them there for the next run). One untimed check
// comes first: the first check in a process also sets up libavformat (run 1 took 28.5 ms
// cold and 4.1 ms warm, the runs after it 1 and 0.4). Each run then drops the file's pages
// from the page cache (written back first: posix_fadvise keeps pages still being written)
// and checks with mincore that none is left, so the figure is the cold one, then times a
// second, warm check; it prints every run and the median of each, with the lowest and
// highest. On a virtual machine the host's own cache may still hold the file: cold is this
// machine's cache only. A file under 1 GB, a page left in the cache or a file the check
// refuses fails the run.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "recorder/playable_file.h"
#include "tolvar_logging/ffmpeg_bridge.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMinimumSize = 1000ull * 1000 * 1000;

bool make_recording(const fs::path& path) {
  const std::string command = fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=60 -f lavfi -i "
      "sine=sample_rate=48000 -vf noise=alls=60:allf=t -c:v mpeg4 -q:v 2 -c:a aac -t 15 '{}'",
      path.string());
  return std::system(command.c_str()) == 0;
}

// Thrown to end the run; main removes the files it made.
[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

// The pages of `path` in the page cache after dropping them; fails when it cannot look.
std::size_t drop_from_cache(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path.string());
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const auto size = static_cast<std::size_t>(fs::file_size(path));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) fail("cannot map " + path.string());
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> resident((size + page - 1) / page);
  const int looked = ::mincore(map, size, resident.data());
  ::munmap(map, size);
  if (looked != 0) fail("mincore failed on " + path.string());
  return static_cast<std::size_t>(
      std::ranges::count_if(resident, [](unsigned char r) { return r & 1; }));
}

double checked_ms(const fs::path& path) {
  const auto start = std::chrono::steady_clock::now();
  const auto fault = recorder::playable_file_fault(path, 1);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (fault) fail(path.string() + ": the check refused it, so its time is no figure: " + *fault);
  return ms;
}

// "median ms (lowest to highest)" of the runs.
std::string spread(const std::vector<double>& values) {
  const auto [low, high] = std::ranges::minmax(values);
  return fmt::format("{:.1f} ms ({:.1f} to {:.1f})", bench::median(values), low, high);
}

// Times the check on each file in `dir`, made there first when missing.
void measure(const fs::path& dir, int runs) {
  for (const char* name : {"large.mp4", "large.mkv"}) {
    const fs::path path = dir / name;
    if (!fs::exists(path) && !make_recording(path)) fail("ffmpeg could not make " + path.string());
    const auto size = fs::file_size(path);
    if (size < kMinimumSize) {
      fail(fmt::format("{} holds {:.2f} GB, less than the 1 GB measured", path.string(),
                       size / 1e9));
    }
    checked_ms(path);
    std::vector<double> cold, warm;
    for (int run = 0; run < runs; ++run) {
      if (const auto left = drop_from_cache(path); left > 0) {
        fail(fmt::format("{} pages of {} stayed in the page cache: no cold check", left,
                         path.string()));
      }
      cold.push_back(checked_ms(path));
      warm.push_back(checked_ms(path));
      fmt::print("{} ({:.2f} GB) run {}: cold {:.1f} ms, warm {:.1f} ms\n", name, size / 1e9,
                 run + 1, cold.back(), warm.back());
    }
    fmt::print("{}: cold {}, warm {}, medians (lowest to highest) over {} runs\n", name,
               spread(cold), spread(warm), runs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::optional<fs::path> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--keep") keep = argv[i + 1];
  }
  tolvar_logging::install_ffmpeg_log_bridge();
  const fs::path dir =
      keep ? *keep : fs::temp_directory_path() / fmt::format("tolvar-bench-{}", ::getpid());
  fs::create_directories(dir);
  try {
    measure(dir, runs);
  } catch (const std::exception& e) {
    fmt::print(stderr, "playable_file_bench: {}\n", e.what());
    if (!keep) fs::remove_all(dir);
    return 1;
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
