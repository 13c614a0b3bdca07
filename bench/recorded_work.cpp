/*
 * Reads a recording's file with libavformat and judges it against the work its case was asked to
 * do. `probe_recorded_work` opens the file and reads the video stream's codec, size and declared
 * rate, and the codec of each audio track, from the headers. It then demuxes every packet to
 * collect the video frame times. `steady_frames` sets aside the pauses near the start, and
 * `work_differences` compares the result with `Work`. `recorded_as_asked` chains the probe and the
 * comparison, and returns the steady frames only when nothing differs.
 */
#include "recorded_work.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace bench {
namespace {

// The closer takes a pointer to the pointer, so the deleter hands it its own copy; this closes the
// input on every return after a successful open.
struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

// The buffer starts zeroed, so the text stays terminated even if av_strerror writes nothing.
std::string ffmpeg_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The video stream's packet times, in order.
void read_frame_times(AVFormatContext& input, int video, RecordedWork& work) {
  // A single packet is reused: each one is unreferenced after its time is taken, so only one
  // packet's data is held at a time.
  Packet packet(av_packet_alloc());
  const double time_base = av_q2d(input.streams[video]->time_base);
  while (av_read_frame(&input, packet.get()) >= 0) {
    if (packet->stream_index == video) {
      // The pts is preferred and the dts used when there is none; a packet with neither counts as
      // time 0.
      const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      work.frame_times.push_back(time != AV_NOPTS_VALUE ? time * time_base : 0);
    }
    av_packet_unref(packet.get());
  }
  // Packets come in file order, which need not be time order, so the times are sorted before gaps
  // are measured.
  std::ranges::sort(work.frame_times);
}

std::string rate_text(std::uint32_t numerator, std::uint32_t denominator) {
  return fmt::format("{}/{}", numerator, denominator);
}

bool rate_within(double rate, double asked) {
  return std::abs(rate - asked) <= asked * kFrameRateTolerance;
}

}  // namespace

// The last gap longer than 4 frame periods sets the first steady frame, but gaps are looked at
// only while the frame before them lies within 3 s of the first. At 30 fps, frames at 0 and 1/30 s
// followed by frames from 2.1 s give a 2.07 s gap, above 0.133 s, so first is 2. A gap starting at
// 3.5 s after 92 frames is never looked at, because frame 91 sits at 3.03 s.
SteadyFrames steady_frames(const RecordedWork& file, double fps) {
  const auto& times = file.frame_times;
  SteadyFrames steady;
  if (times.empty()) return steady;
  std::size_t first = 0;
  for (std::size_t i = 1; i < times.size() && times[i - 1] - times.front() <= kLateStartSeconds;
       ++i) {
    if (times[i] - times[i - 1] > kStartHoleFramePeriods / fps) first = i;
  }
  steady.frames = static_cast<std::int64_t>(times.size() - first);
  steady.span = times.back() - times[first];
  steady.start_hole = times[first] - times.front();
  return steady;
}

std::vector<std::string> work_differences(const Work& asked, const RecordedWork& file) {
  std::vector<std::string> found;
  if (file.video_codec != asked.video_codec) {
    found.push_back(fmt::format("video codec {}, asked {}", file.video_codec, asked.video_codec));
  }
  if (file.width != asked.width || file.height != asked.height) {
    found.push_back(fmt::format("video {}x{}, asked {}x{}", file.width, file.height, asked.width,
                                asked.height));
  }
  const std::string asked_rate = rate_text(asked.fps_numerator, asked.fps_denominator);
  const double declared =
      static_cast<double>(file.declared_fps_numerator) / file.declared_fps_denominator;
  // A file that declares no rate (numerator 0) is judged on its timestamps alone; 30000/1000
  // passes as 30.
  const bool declared_differs =
      file.declared_fps_numerator != 0 && !rate_within(declared, asked.fps());
  const SteadyFrames steady = steady_frames(file, asked.fps());
  if (declared_differs || !rate_within(steady.fps(), asked.fps())) {
    found.push_back(fmt::format(
        "{:.2f} frames a second by its timestamps (declared {}), asked {} within {:.0f}%",
        steady.fps(),
        file.declared_fps_numerator
            ? rate_text(file.declared_fps_numerator, file.declared_fps_denominator)
            : "none",
        asked_rate, kFrameRateTolerance * 100));
  }
  // For 10 s at 30 fps this gives ceil(7 × 30) = 210 and floor(10.5 × 30) = 315.
  const auto least = static_cast<std::int64_t>(
      std::ceil(std::max(0.0, asked.seconds - kLateStartSeconds) * asked.fps()));
  const auto most =
      static_cast<std::int64_t>(std::floor((asked.seconds + kLateStopSeconds) * asked.fps()));
  if (steady.frames < least || steady.frames > most) {
    found.push_back(fmt::format(
        "{} frames, asked {} to {}: {} s at {}, less up to {} s for the output's start, up to "
        "{} s more for its stop",
        steady.frames, least, most, asked.seconds, asked_rate, kLateStartSeconds,
        kLateStopSeconds));
  }
  // Both counts must match: [aac, opus] has the right number of tracks, but only 1 of them is AAC.
  const auto aac = std::ranges::count(file.audio_codecs, std::string("aac"));
  if (file.audio_codecs.size() != asked.aac_tracks ||
      static_cast<std::size_t>(aac) != asked.aac_tracks) {
    found.push_back(fmt::format("audio tracks [{}], asked {} AAC",
                                fmt::join(file.audio_codecs, ", "), asked.aac_tracks));
  }
  return found;
}

std::expected<RecordedWork, support::Error> probe_recorded_work(const std::filesystem::path& file) {
  AVFormatContext* raw = nullptr;
  // On failure nothing was opened, so `Input` takes the context only after the open succeeds.
  if (const int code = avformat_open_input(&raw, file.c_str(), nullptr, nullptr); code < 0) {
    return std::unexpected(
        support::Error::msg(fmt::format("cannot open {}: {}", file.string(), ffmpeg_error(code))));
  }
  Input input(raw);
  // Matroska's header holds all that is read here; no frame is decoded.
  const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0)
    return std::unexpected(support::Error::msg(file.string() + " holds no video stream"));
  RecordedWork work;
  const AVStream& stream = *input->streams[video];
  work.video_codec = avcodec_get_name(stream.codecpar->codec_id);
  work.width = static_cast<std::uint32_t>(stream.codecpar->width);
  work.height = static_cast<std::uint32_t>(stream.codecpar->height);
  // A rate left unset reads 0/0, which keeps the numerator at 0, meaning none was declared.
  if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0) {
    work.declared_fps_numerator = static_cast<std::uint32_t>(stream.avg_frame_rate.num);
    work.declared_fps_denominator = static_cast<std::uint32_t>(stream.avg_frame_rate.den);
  }
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters& codec = *input->streams[i]->codecpar;
    if (codec.codec_type == AVMEDIA_TYPE_AUDIO) {
      work.audio_codecs.push_back(avcodec_get_name(codec.codec_id));
    }
  }
  // The duration is counted in AV_TIME_BASE units and stays 0 when the file gives none.
  if (input->duration != AV_NOPTS_VALUE) work.duration = input->duration / double{AV_TIME_BASE};
  read_frame_times(*input, video, work);
  return work;
}

std::expected<Recorded, support::Error> recorded_as_asked(const Work& asked,
                                                          const std::filesystem::path& file) {
  auto work = probe_recorded_work(file);
  if (!work) return std::unexpected(std::move(work.error()));
  const auto found = work_differences(asked, *work);
  if (!found.empty()) {
    return std::unexpected(support::Error::msg(fmt::format("{}", fmt::join(found, "; "))));
  }
  // The result equals the one `work_differences` judged; 300 steady frames asked at 30 fps make 10
  // recorded seconds.
  const SteadyFrames steady = steady_frames(*work, asked.fps());
  return Recorded{std::move(*work), steady, steady.frames / asked.fps()};
}

}  // namespace bench
