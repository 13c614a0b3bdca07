#include "recorder/playable_file.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <fmt/format.h>

#include <memory>
#include <new>

#include "platform/file_space.h"
#include "tolvar_logging/ffmpeg_bridge.h"

namespace recorder {
namespace {

constexpr std::string_view kNotPlayable = "the recording's file is not playable: ";

// A file whose video packets only begin after this many other packets counts as holding none:
// an audio-only stretch of this length is minutes long (AAC at 48 kHz: 1024 samples a
// packet), and a recording's first video packet comes within its first second.
constexpr int kPacketsBeforeVideo = 10000;

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

// FFmpeg's own reason when it logged one (the open's return value only says "Invalid data
// found when processing input"), else the text of the error code.
std::string ffmpeg_reason(const tolvar_logging::FfmpegErrorCapture& capture, int code) {
  if (!capture.messages().empty()) return capture.messages().back();
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

bool is_video(const AVStream& stream) {
  return stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

std::size_t count_audio(const AVFormatContext& input) {
  std::size_t audio = 0;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++audio;
  }
  return audio;
}

bool has_video(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (is_video(*input.streams[i])) return true;
  }
  return false;
}

// Reads packets up to the first video packet. A file whose packets end, or break off (a
// matroska file of headers only ends inside an element), before one holds no frame a player
// could show.
std::optional<std::string> first_video_packet_fault(AVFormatContext& input) {
  Packet packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  for (int read = 0; read < kPacketsBeforeVideo; ++read) {
    if (av_read_frame(&input, packet.get()) < 0) break;
    const bool video = is_video(*input.streams[packet->stream_index]) && packet->size > 0;
    av_packet_unref(packet.get());
    if (video) return std::nullopt;
  }
  return std::string("the recording's file holds no video frames");
}

}  // namespace

std::optional<std::string> playable_file_fault(const std::filesystem::path& file,
                                               std::size_t audio_tracks) {
  switch (platform::file_presence(file)) {
    case platform::FilePresence::Missing: return std::string("the recording's file is gone");
    case platform::FilePresence::Empty: return std::string("the recording's file is empty");
    case platform::FilePresence::Present: break;
  }
  tolvar_logging::FfmpegErrorCapture capture;
  AVFormatContext* opened = nullptr;
  if (const int status = avformat_open_input(&opened, file.c_str(), nullptr, nullptr); status < 0) {
    return fmt::format("{}{}", kNotPlayable, ffmpeg_reason(capture, status));
  }
  Input input(opened);
  if (!has_video(*input)) return std::string("the recording's file holds no video stream");
  if (const auto audio = count_audio(*input); audio < audio_tracks) {
    return fmt::format("the recording's file holds {} of its {} audio tracks", audio, audio_tracks);
  }
  return first_video_packet_fault(*input);
}

}  // namespace recorder
