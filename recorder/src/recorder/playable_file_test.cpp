// The file check over small files of each kind a stop can leave, made with ffmpeg.
#include "recorder/playable_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tolvar_logging/ffmpeg_bridge.h"

namespace recorder {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class PlayableFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tolvar_logging::install_ffmpeg_log_bridge();
    dir_ = fs::temp_directory_path() / ("tolvar-playable-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // One second of a 64x48 test picture (and a tone when `audio`), written by ffmpeg.
  static fs::path make(const std::string& name, bool video, bool audio,
                       const std::string& extra = "") {
    const fs::path path = dir_ / name;
    std::string command = "ffmpeg -nostdin -v error -y";
    if (video) command += " -f lavfi -i testsrc=size=64x48:rate=10";
    if (audio) command += " -f lavfi -i sine=frequency=440:sample_rate=48000";
    command += " -t 1";
    if (video) command += " -c:v mpeg4";
    if (audio) command += " -c:a aac";
    command += " " + extra + " '" + path.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  // `source`'s bytes up to `header` bytes before the first occurrence of `marker` (the id of
  // the box or element that begins the media data), or the first half when `marker` is
  // empty.
  static fs::path cut(const fs::path& source, const std::string& name, const std::string& marker,
                      std::size_t header = 0) {
    const std::string bytes = read_bytes(source);
    auto end = marker.empty() ? bytes.size() / 2 : bytes.find(marker);
    EXPECT_TRUE(end != std::string::npos && end >= header) << source;
    if (!marker.empty()) end -= header;
    const fs::path path = dir_ / name;
    write_bytes(path, bytes.substr(0, end));
    return path;
  }

  static inline fs::path dir_;
};

TEST_F(PlayableFileTest, OnlyAFileWithItsVideoFramesAndAudioTracksPlays) {
  const auto good_mkv = make("good.mkv", true, true);
  const auto good_mp4 = make("good.mp4", true, true);
  const auto fragmented = make("good-frag.mp4", true, true, "-movflags frag_keyframe+empty_moov");
  const auto video_only = make("video-only.mkv", true, false);
  const auto audio_only = make("audio-only.mka", false, true);
  write_bytes(dir_ / "empty.mp4", "");
  // A matroska Cluster and an MP4 fragment (a "moof" box, after its 4-byte size) hold the
  // first frames.
  const std::string kCluster = "\x1f\x43\xb6\x75";

  struct Case {
    const char* name;
    fs::path file;
    std::size_t audio_tracks;
    std::optional<std::string> fault;
    bool whole_text = true;  // else `fault` begins the text
  };
  const Case cases[] = {
      {"matroska", good_mkv, 1, std::nullopt},
      {"mp4", good_mp4, 1, std::nullopt},
      {"fragmented mp4", fragmented, 1, std::nullopt},
      {"no audio asked for", video_only, 0, std::nullopt},
      {"mp4 without its index", cut(good_mp4, "cut.mp4", ""), 1,
       "the recording's file is not playable: moov atom not found"},
      // Its segment's size runs past the end: the demuxer refuses it in its own words.
      {"matroska of headers only", cut(good_mkv, "headers.mkv", kCluster), 1,
       "the recording's file is not playable: ", false},
      {"fragmented mp4 of headers only", cut(fragmented, "headers.mp4", "moof", 4), 1,
       "the recording's file holds no video frames"},
      {"no video stream", audio_only, 1, "the recording's file holds no video stream"},
      {"an audio track missing", video_only, 1,
       "the recording's file holds 0 of its 1 audio tracks"},
      {"fewer audio tracks than asked for", good_mkv, 2,
       "the recording's file holds 1 of its 2 audio tracks"},
      {"empty", dir_ / "empty.mp4", 1, "the recording's file is empty"},
      {"gone", dir_ / "gone.mp4", 1, "the recording's file is gone"},
  };
  for (const auto& c : cases) {
    const std::string before = read_bytes(c.file);
    const auto fault = playable_file_fault(c.file, c.audio_tracks);
    if (c.whole_text) {
      EXPECT_EQ(fault, c.fault) << c.name;
    } else {
      ASSERT_TRUE(fault.has_value()) << c.name;
      EXPECT_TRUE(fault->starts_with(*c.fault) && fault->size() > c.fault->size())
          << c.name << ": " << *fault;
    }
    EXPECT_EQ(read_bytes(c.file), before) << c.name << ": the check changed the file";
  }
}

}  // namespace
}  // namespace recorder
