// The check that a benchmark case's file did the work asked: which differences it refuses,
// and what it reads from files ffmpeg makes at known rates.
#include "recorded_work.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/test_folder.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// 10 s at 30 fps, 1280x720, AV1 with two AAC tracks, and a file that holds just that.
const Work kAsked{30, 1, 1280, 720, 10, "av1", 2};

// Appends `frames` at `fps` from `from` seconds.
void add_frames(RecordedWork& file, double from, std::int64_t frames, double fps) {
  for (std::int64_t i = 0; i < frames; ++i) file.frame_times.push_back(from + i / fps);
}

// Only `frames` at `fps`.
void set_frames(RecordedWork& file, std::int64_t frames, double fps) {
  file.frame_times.clear();
  add_frames(file, 0, frames, fps);
}

RecordedWork as_asked() {
  RecordedWork file;
  file.video_codec = "av1";
  file.width = 1280;
  file.height = 720;
  file.declared_fps_numerator = 30;
  set_frames(file, 300, 30);
  file.duration = 10;
  file.audio_codecs = {"aac", "aac"};
  return file;
}

TEST(WorkDifferences, NamesEachWayAFileDiffersFromItsWork) {
  struct Case {
    const char* name;
    std::function<void(RecordedWork&)> change;
    std::vector<std::string> differences;  // the beginning of each, in order
  };
  const Case cases[] = {
      {"as asked", [](RecordedWork&) {}, {}},
      {"a start late by less than the bound", [](RecordedWork& f) { set_frames(f, 225, 30); }, {}},
      {"a rate declared in a form of its own",
       [](RecordedWork& f) {
         f.declared_fps_numerator = 30000;
         f.declared_fps_denominator = 1000;
       },
       {}},
      {"10 fps where 30 were asked",
       [](RecordedWork& f) {
         f.declared_fps_numerator = 10;
         set_frames(f, 100, 10);
       },
       {"10.00 frames a second by its timestamps (declared 10/1), asked 30/1",
        "100 frames, asked 210 to 315"}},
      {"frames skipped by an encoder that fell behind",
       [](RecordedWork& f) { set_frames(f, 285, 28.5); },
       {"28.50 frames a second by its timestamps (declared 30/1)"}},
      {"a declared rate its timestamps do not keep",
       [](RecordedWork& f) { f.declared_fps_numerator = 25; },
       {"30.00 frames a second by its timestamps (declared 25/1)"}},
      {"a start later than the bound",
       [](RecordedWork& f) { set_frames(f, 195, 30); },
       {"195 frames, asked 210 to 315"}},
      {"more frames than the seconds asked hold",
       [](RecordedWork& f) { set_frames(f, 330, 30); },
       {"330 frames, asked 210 to 315"}},
      // ffmpeg makes its encoder at the first frame, its capture waiting meanwhile.
      {"a hole at the start, within the bound",
       [](RecordedWork& f) {
         set_frames(f, 2, 30);
         add_frames(f, 2.1, 237, 30);
       },
       {}},
      {"two holes at the start",
       [](RecordedWork& f) {
         set_frames(f, 2, 30);
         add_frames(f, 2.1, 5, 30);
         add_frames(f, 3.0, 210, 30);
       },
       {}},
      {"a hole beginning past the start",
       [](RecordedWork& f) {
         set_frames(f, 92, 30);
         add_frames(f, 3.5, 195, 30);
       },
       {"28.70 frames a second by its timestamps"}},
      {"holes at the start that leave too few frames",
       [](RecordedWork& f) {
         set_frames(f, 2, 30);
         add_frames(f, 2.1, 5, 30);
         add_frames(f, 3.5, 195, 30);
       },
       {"195 frames, asked 210 to 315"}},
      {"a hole past the start",
       [](RecordedWork& f) {
         set_frames(f, 150, 30);
         add_frames(f, 6, 150, 30);
       },
       {"27.26 frames a second by its timestamps"}},
      {"another size",
       [](RecordedWork& f) {
         f.width = 1278;
         f.height = 695;
       },
       {"video 1278x695, asked 1280x720"}},
      {"another codec",
       [](RecordedWork& f) { f.video_codec = "h264"; },
       {"video codec h264, asked av1"}},
      {"an audio track missing",
       [](RecordedWork& f) { f.audio_codecs = {"aac"}; },
       {"audio tracks [aac], asked 2 AAC"}},
      {"an audio track of another codec",
       [](RecordedWork& f) { f.audio_codecs[1] = "opus"; },
       {"audio tracks [aac, opus], asked 2 AAC"}},
  };
  for (const auto& c : cases) {
    RecordedWork file = as_asked();
    c.change(file);
    const auto found = work_differences(kAsked, file);
    ASSERT_EQ(found.size(), c.differences.size())
        << c.name << ": " << ::testing::PrintToString(found);
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_TRUE(found[i].starts_with(c.differences[i])) << c.name << ": " << found[i];
    }
  }
}

// Two seconds of a 320x180 test picture with two AAC tracks, AV1 into Matroska as the
// benchmarks' files are, made by ffmpeg with `video_filter` at `rate` frames a second
// (SVT_LOG=1: the encoder's own errors only).
fs::path make(const std::string& name, int rate, const std::string& video_filter = "") {
  const fs::path path = support::testing::test_folder() / name;
  const std::string command =
      "SVT_LOG=1 ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x180:rate=" +
      std::to_string(rate) +
      " -f lavfi -i sine=sample_rate=48000 -t 2 -map 0:v -map 1:a -map 1:a -c:v libsvtav1 "
      "-preset 12 -c:a aac " +
      (video_filter.empty() ? "" : "-vf " + video_filter + " -fps_mode passthrough ") + "'" +
      path.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return path;
}

TEST(ProbeRecordedWork, ReadsTheFramesAFileHoldsAndRefusesTheRatesNotAsked) {
  const Work asked{30, 1, 320, 180, 2, "av1", 2};
  struct Case {
    const char* name;
    fs::path file;
    std::size_t frames;
    SteadyFrames steady;  // its frames, span and start hole
    bool as_asked;
  };
  const Case cases[] = {
      {"30 fps as asked", make("30.mkv", 30), 60, {60, 59 / 30.0, 0}, true},
      {"10 fps", make("10.mkv", 10), 20, {20, 19 / 10.0, 0}, false},
      // Every third frame dropped, the others keeping their times: what libobs writes when it
      // skips frames its encoder has not taken.
      {"30 fps with frames skipped",
       make("skipped.mkv", 30, "select='not(eq(mod(n\\,3)\\,2))'"),
       40,
       {40, 58 / 30.0, 0},
       false},
      {"30 fps after a hole at the start",
       make("hole.mkv", 30, "select='not(between(n\\,2\\,21))'"),
       40,
       {38, 37 / 30.0, 22 / 30.0},
       true},
  };
  for (const auto& c : cases) {
    const auto file = probe_recorded_work(c.file);
    ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().to_string();
    EXPECT_EQ(file->video_codec, "av1") << c.name;
    EXPECT_EQ(file->width, 320u) << c.name;
    EXPECT_EQ(file->height, 180u) << c.name;
    EXPECT_EQ(file->frame_times.size(), c.frames) << c.name;
    EXPECT_NEAR(file->duration, 2.0, 0.1) << c.name;
    EXPECT_EQ(file->audio_codecs, (std::vector<std::string>{"aac", "aac"})) << c.name;
    // Matroska keeps milliseconds.
    const SteadyFrames steady = steady_frames(*file, 30);
    EXPECT_EQ(steady.frames, c.steady.frames) << c.name;
    EXPECT_NEAR(steady.span, c.steady.span, 0.002) << c.name;
    EXPECT_NEAR(steady.start_hole, c.steady.start_hole, 0.002) << c.name;
    EXPECT_EQ(recorded_as_asked(asked, c.file).has_value(), c.as_asked) << c.name;
  }
}

TEST(ProbeRecordedWork, FailsOnAFileThatIsNoMedia) {
  const fs::path path = support::testing::test_folder() / "not-media.mkv";
  std::ofstream(path) << "not a recording";
  EXPECT_FALSE(probe_recorded_work(path).has_value());
  EXPECT_FALSE(probe_recorded_work(support::testing::test_folder() / "gone.mkv").has_value());
}

}  // namespace
}  // namespace bench
