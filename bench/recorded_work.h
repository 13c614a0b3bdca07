// What a benchmark case was asked to record, what its file holds, and whether the two agree:
// a benchmark that compares the CPU time of its cases judges every case's file by this before
// it prints a figure, so that cases that encoded different work are never compared.
//
// The frames a file holds say more than the settings a case was given: libobs skips frames
// that its encoder has no room for, a case that takes its settings from elsewhere can record
// a third of the frames of another (10 against 30 fps), libobs's output starts only once its
// encoders are made (SVT-AV1 at 1280x720: 1.4 s on 4 busy CPUs, the recorder's output
// running 1.9 s after its start was asked), and ffmpeg makes its encoder at the first frame,
// its capture waiting meanwhile (x11grab into libsvtav1 on 4 busy CPUs: 2 frames, then none
// for 2.03 s, then 30 a second).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/error_chain.h"

namespace bench {

// The work every case of a benchmark is asked to do.
struct Work {
  std::uint32_t fps_numerator = 0;
  std::uint32_t fps_denominator = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double seconds = 0;          // from the start asked to the stop asked
  std::string video_codec;     // FFmpeg's name: "av1"
  std::size_t aac_tracks = 0;  // audio tracks, each AAC

  double fps() const { return static_cast<double>(fps_numerator) / fps_denominator; }
};

// What a file holds, read by libavformat.
struct RecordedWork {
  std::string video_codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The rate the file declares for its video stream (Matroska's default frame duration),
  // numerator 0 when it declares none.
  std::uint32_t declared_fps_numerator = 0;
  std::uint32_t declared_fps_denominator = 1;
  std::vector<double> frame_times;  // each video packet's time in seconds, in order
  double duration = 0;              // the file's duration, as ffprobe's format=duration reads it
  std::vector<std::string> audio_codecs;
};

// The frames of a file after the pauses its start may hold: the frames after the last pause
// longer than 4 frame periods that begins within the first 3 s (kLateStartSeconds) of its
// first frame (ffmpeg on 4 busy CPUs paused 2.03 s after its second frame and 0.93 s after
// another 5). The work is judged, and a recorded second counted, on these.
struct SteadyFrames {
  std::int64_t frames = 0;
  double span = 0;        // seconds from the first of them to the last
  double start_hole = 0;  // seconds from the file's first frame to the first of them

  // Frames per second by their timestamps; 0 below two frames.
  double fps() const { return frames > 1 ? (frames - 1) / span : 0; }
};
// `file`'s steady frames, its pauses judged against frame periods of `fps`.
SteadyFrames steady_frames(const RecordedWork& file, double fps);

// How far a file may be from its work and still count as the same work.
// - Frame rate: its steady frames' timestamps within 2% of the rate asked (12 frames of 600
//   skipped in 20 s).
// - Frame count: as many steady frames as the seconds asked hold, less up to 3 s for the
//   output's start and up to 0.5 s more for its stop. Between the start asked and the
//   output's first frame libobs makes the encoders: 0.8 s at 10 fps, at 30 fps 1.9 and 3.1 s
//   on 4 CPUs that other jobs kept busy, 3.9 s on 2, where a 5-s recording window held more
//   of the encoder's making than of its work; a start later than the bound is refused. The
//   stamps the recorder itself takes of its output's start come after its first frames (79
//   frames in what it stamped as 2.45 s), so the file is judged against the seconds asked.
inline constexpr double kFrameRateTolerance = 0.02;
inline constexpr double kLateStartSeconds = 3.0;
inline constexpr double kLateStopSeconds = 0.5;
inline constexpr double kStartHoleFramePeriods = 4;

// Reads `file` (every packet, demuxed only). Fails when libavformat cannot open it or it
// holds no video stream. Any thread.
std::expected<RecordedWork, support::Error> probe_recorded_work(const std::filesystem::path& file);

// Each way `file` differs from `asked`, one sentence each, e.g. "10.00 frames a second by
// its timestamps (declared 10/1), asked 30/1 within 2%"; empty when it did the work asked.
std::vector<std::string> work_differences(const Work& asked, const RecordedWork& file);

// A file that did the work asked: what it holds, and its steady frames.
struct Recorded {
  RecordedWork file;
  SteadyFrames steady;
  double seconds = 0;  // its steady frames over the rate asked: its recorded seconds
};

// `file` when it did the work asked; otherwise each of its differences, joined by "; ", or
// why it cannot be read.
std::expected<Recorded, support::Error> recorded_as_asked(const Work& asked,
                                                          const std::filesystem::path& file);

}  // namespace bench
