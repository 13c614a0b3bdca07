// Where the recording goes: a file, an RTMP(S) stream or a WHIP endpoint.
//
// Plain values, read from and written to the `output` member of the settings document. The
// stream key and the bearer token are secrets the user supplies at run time: their debug
// texts show *** so that they never reach a log or the console.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tolvar_transport/json/codec.h"

namespace tolvar_transport {

enum class RecordingFormat { Matroska, Mp4, FragmentedMp4, HybridMp4, Mov, Flv };

namespace output_settings {
struct File {
  // Writing fails for a path that is not valid UTF-8; one read from JSON always is.
  std::filesystem::path path;
  RecordingFormat format = RecordingFormat::Matroska;
  bool operator==(const File&) const = default;
};
// RTMP or RTMPS.
struct Stream {
  std::string url;
  std::string key;  // secret
  bool operator==(const Stream&) const = default;
};
struct Whip {
  std::string url;
  // Secret. Left out of the written object when absent, unlike other optional members.
  std::optional<std::string> bearer_token;
  bool operator==(const Whip&) const = default;
};
}  // namespace output_settings
// Tagged by "kind".
using OutputSettings =
    std::variant<output_settings::File, output_settings::Stream, output_settings::Whip>;

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<RecordingFormat> {
  static constexpr auto desc = external_enum<RecordingFormat>(
      "RecordingFormat", {"matroska", "mp4", "fragmented_mp4", "hybrid_mp4", "mov", "flv"});
};
template <>
struct Json<output_settings::File> {
  static constexpr auto desc = variant_fields(field("path", &output_settings::File::path),
                                              field("format", &output_settings::File::format));
};
template <>
struct Json<output_settings::Stream> {
  static constexpr auto desc = variant_fields(field("url", &output_settings::Stream::url),
                                              field("key", &output_settings::Stream::key, kSecret));
};
template <>
struct Json<output_settings::Whip> {
  static constexpr auto desc =
      variant_fields(field("url", &output_settings::Whip::url),
                     field("bearer_token", &output_settings::Whip::bearer_token,
                           kDefaulted | kOmitIfAbsent | kSecret));
};
template <>
struct Json<OutputSettings> {
  static constexpr auto desc =
      internal_enum<OutputSettings>("OutputSettings", "kind", {"file", "stream", "whip"});
};

}  // namespace tolvar_transport::json
