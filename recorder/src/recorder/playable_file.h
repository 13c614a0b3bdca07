// Whether a finished recording's file plays: the judgement behind reporting a file recording
// as saved.
//
// libobs reports a clean stop for files no player opens: a stop soon after the start left an
// MP4 of 262 bytes without streams and a matroska file of 824 bytes of headers, and a muxer
// killed during the drain left an MP4 without its index ("moov atom not found"), each
// reported as stopped by libobs (measured). So the file itself is opened, with libavformat,
// the way a player opens it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace recorder {

// Nothing when `file` plays: it opens as a media file, holds a video stream, its first video
// packet reads, and it holds at least `audio_tracks` audio streams. Otherwise the reason, as
// the completion's failure text: "the recording's file is gone", "… is empty", "… is not
// playable: " with FFmpeg's own words, "… holds no video stream", "… holds no video frames",
// "… holds N of its M audio tracks". Reads the headers and the first packets only (up to
// the first video packet), never the whole file. Never changes or removes the file. Any
// thread.
std::optional<std::string> playable_file_fault(const std::filesystem::path& file,
                                               std::size_t audio_tracks);

}  // namespace recorder
