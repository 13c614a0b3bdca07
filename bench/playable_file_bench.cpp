// Measures the file check a file recording's completion runs (is the finished file
// playable): how long it takes on a recording of at least 1 GB, as MP4 (its index at the
// end, as libobs's muxer writes it) and as Matroska. The check reads the headers and the
// first packets only, so its time must not grow with the file (target: under 200 ms).
//
//   build/bench/playable_file_bench [--runs N] [--keep DIR]
//
// The files are made with ffmpeg (15 s of a noisy 1280x720 60 fps picture, MPEG-4 part 2
// at quality 2 with AAC: about 1.05 GB each) in a temporary folder, or taken from DIR when
// they are there already (`--keep` leaves them there for the next run). Each run first drops
// the file's pages from the page cache (posix_fadvise), so the figure is the cold one, then
// times a second, warm check; it prints every run and the median of each.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

void drop_from_cache(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double checked_ms(const fs::path& path) {
  const auto start = std::chrono::steady_clock::now();
  const auto fault = recorder::playable_file_fault(path, 1);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (fault) fmt::print(stderr, "{}: {}\n", path.string(), *fault);
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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
  for (const char* name : {"large.mp4", "large.mkv"}) {
    const fs::path path = dir / name;
    if (!fs::exists(path) && !make_recording(path)) {
      fmt::print(stderr, "ffmpeg could not make {}\n", path.string());
      return 1;
    }
    const auto size = fs::file_size(path);
    if (size < kMinimumSize) fmt::print(stderr, "{} holds less than 1 GB\n", path.string());
    std::vector<double> cold, warm;
    for (int run = 0; run < runs; ++run) {
      drop_from_cache(path);
      cold.push_back(checked_ms(path));
      warm.push_back(checked_ms(path));
      fmt::print("{} ({:.2f} GB) run {}: cold {:.1f} ms, warm {:.1f} ms\n", name, size / 1e9,
                 run + 1, cold.back(), warm.back());
    }
    fmt::print("{}: median cold {:.1f} ms, median warm {:.1f} ms over {} runs\n", name,
               median(cold), median(warm), runs);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
