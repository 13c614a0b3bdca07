// The encoder type ids the OBS layer names: a fixed table for audio and one for video, each
// with a catch-all `Other` that carries any other id text. Plain values: any thread, no libobs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumbra/utils/obs_string.h"

namespace lumbra {

// One encoder id: a value of `Known` (in table order) or `Other` with an owned text.
// `Table` supplies `enum class Known` and `kTexts`, the id texts in the same order.
template <typename Table>
class EncoderId {
 public:
  using Known = typename Table::Known;

  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };

  EncoderId(Known known) : value_(known) {}  // NOLINT: the table values read as ids
  EncoderId(Other other) : value_(std::move(other)) {}

  // The known id whose text equals `text` byte for byte, else `Other` with a copy (the empty
  // text included). Never fails.
  static EncoderId parse(std::string_view text) {
    for (std::size_t i = 0; i < Table::kTexts.size(); ++i) {
      if (Table::kTexts[i] == text) return EncoderId(static_cast<Known>(i));
    }
    return EncoderId(Other{std::string(text)});
  }

  // The id's text: the table text, or the text `Other` carries.
  std::string_view text() const {
    if (const auto* known = std::get_if<Known>(&value_)) {
      return Table::kTexts[static_cast<std::size_t>(*known)];
    }
    return std::get<Other>(value_).text;
  }

  // The text as handed to libobs (NUL characters removed).
  ObsString to_obs_string() const { return ObsString(text()); }

  std::optional<Known> known() const {
    if (const auto* known = std::get_if<Known>(&value_)) return *known;
    return std::nullopt;
  }
  bool is_other() const { return std::holds_alternative<Other>(value_); }

  bool operator==(const EncoderId&) const = default;

 private:
  std::variant<Known, Other> value_;
};

struct AudioEncoderIdTable {
  enum class Known : std::uint8_t {
    FfmpegAac,
    FfmpegOpus,
    FfmpegPcmS16le,
    FfmpegPcmS24le,
    FfmpegPcmF32le,
    FfmpegAlac,
    FfmpegFlac,
    LibfdkAac,
  };
  static constexpr std::array<std::string_view, 8> kTexts = {
      "ffmpeg_aac",       "ffmpeg_opus", "ffmpeg_pcm_s16le", "ffmpeg_pcm_s24le",
      "ffmpeg_pcm_f32le", "ffmpeg_alac", "ffmpeg_flac",      "libfdk_aac",
  };
};

struct VideoEncoderIdTable {
  enum class Known : std::uint8_t {
    H264TextureAmf,
    H265TextureAmf,
    Av1TextureAmf,
    FfmpegVaapi,
    FfmpegVaapiTex,
    Av1FfmpegVaapi,
    Av1FfmpegVaapiTex,
    HevcFfmpegVaapi,
    HevcFfmpegVaapiTex,
    FfmpegOpenh264,
    FfmpegNvenc,
    FfmpegHevcNvenc,
    FfmpegSvtAv1,
    FfmpegAomAv1,
    ObsNvencH264Cuda,
    ObsNvencHevcCuda,
    ObsNvencAv1Cuda,
    ObsNvencH264Tex,
    ObsNvencHevcTex,
    ObsNvencAv1Tex,
    JimNvenc,
    JimHevcNvenc,
    JimAv1Nvenc,
    ObsNvencH264Soft,
    ObsNvencHevcSoft,
    ObsNvencAv1Soft,
    ObsQsv11,
    ObsQsv11Soft,
    ObsQsv11V2,
    ObsQsv11SoftV2,
    ObsQsv11Av1,
    ObsQsv11Av1Soft,
    ObsQsv11Hevc,
    ObsQsv11HevcSoft,
    ObsX264,
  };
  static constexpr std::array<std::string_view, 35> kTexts = {
      "h264_texture_amf",     "h265_texture_amf",   "av1_texture_amf",
      "ffmpeg_vaapi",         "ffmpeg_vaapi_tex",   "av1_ffmpeg_vaapi",
      "av1_ffmpeg_vaapi_tex", "hevc_ffmpeg_vaapi",  "hevc_ffmpeg_vaapi_tex",
      "ffmpeg_openh264",      "ffmpeg_nvenc",       "ffmpeg_hevc_nvenc",
      "ffmpeg_svt_av1",       "ffmpeg_aom_av1",     "obs_nvenc_h264_cuda",
      "obs_nvenc_hevc_cuda",  "obs_nvenc_av1_cuda", "obs_nvenc_h264_tex",
      "obs_nvenc_hevc_tex",   "obs_nvenc_av1_tex",  "jim_nvenc",
      "jim_hevc_nvenc",       "jim_av1_nvenc",      "obs_nvenc_h264_soft",
      "obs_nvenc_hevc_soft",  "obs_nvenc_av1_soft", "obs_qsv11",
      "obs_qsv11_soft",       "obs_qsv11_v2",       "obs_qsv11_soft_v2",
      "obs_qsv11_av1",        "obs_qsv11_av1_soft", "obs_qsv11_hevc",
      "obs_qsv11_hevc_soft",  "obs_x264",
  };
};

using ObsAudioEncoderId = EncoderId<AudioEncoderIdTable>;
using ObsVideoEncoderId = EncoderId<VideoEncoderIdTable>;

}  // namespace lumbra
