// What the recorder publishes: one event per change. The service shell wraps each in an
// `event` envelope with the epoch and the event's revision. Built by the recording core's
// worker; only ever written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tolvar_transport/identity.h"
#include "tolvar_transport/json/codec.h"
#include "tolvar_transport/resolved_settings.h"
#include "tolvar_transport/settings.h"

namespace tolvar_transport {

enum class PacketKind { Audio, Video };

// One encoded packet as libobs describes it; the fields keep libobs's units.
struct PacketInfo {
  PacketKind kind = PacketKind::Video;
  std::uint64_t size_bytes = 0;
  std::int64_t pts = 0;  // in units of the timebase
  std::int64_t dts = 0;
  std::int32_t timebase_num = 0;
  std::int32_t timebase_den = 0;
  bool keyframe = false;
  std::int64_t dts_usec = 0;
  std::int64_t sys_dts_usec = 0;
  std::int32_t priority = 0;
  std::int32_t drop_priority = 0;
  std::uint64_t track_idx = 0;
  bool operator==(const PacketInfo&) const = default;
};

// The timing record libobs may attach to an encoded packet; nanoseconds of libobs's clock.
struct PacketTiming {
  std::int64_t pts = 0;
  std::uint64_t cts_ns = 0;   // frame composed
  std::uint64_t fer_ns = 0;   // frame submitted to the encoder
  std::uint64_t ferc_ns = 0;  // encoder returned the packet
  std::uint64_t pir_ns = 0;   // packet interleaved and handed to the output
  bool operator==(const PacketTiming&) const = default;
};

// Counters of one recording: present value minus the value at its start, never below 0.
struct SegmentStats {
  std::uint64_t output_total_frames = 0;
  std::uint64_t output_dropped_frames = 0;
  std::uint64_t video_total_frames = 0;
  std::uint64_t video_skipped_frames = 0;
  std::uint64_t render_total_frames = 0;
  std::uint64_t render_lagged_frames = 0;
  bool operator==(const SegmentStats&) const = default;
};

namespace recorder_event {
// New settings were stored; `resolved` is always filled by this recorder.
struct SettingsChanged {
  SettingsRevision revision;
  RecorderSettings settings;
  std::optional<ResolvedRecorderSettings> resolved;
  bool operator==(const SettingsChanged&) const = default;
};
struct RecordingStarted {
  RecordingIdentity recording;
  std::string output_path;               // the resolved output's descriptor
  std::uint64_t started_at_unix_ms = 0;  // 0 for a clock before 1970
  bool operator==(const RecordingStarted&) const = default;
};
// Once per recording, for the first encoded video packet that reached the output.
struct RecordingFirstPacket {
  RecordingIdentity recording;
  std::string output_path;
  std::uint64_t first_packet_at_unix_ms = 0;
  PacketInfo packet;
  std::optional<PacketTiming> packet_time;
  bool operator==(const RecordingFirstPacket&) const = default;
};
// A stop completed cleanly; `duration_ms` runs from the start to the stop request.
struct RecordingStopped {
  RecordingIdentity recording;
  std::string output_path;
  std::uint64_t duration_ms = 0;
  bool forced = false;
  bool operator==(const RecordingStopped&) const = default;
};
// `count` is the running total of dropped frames since the start, not the increase.
struct FrameDropped {
  std::uint32_t count = 0;
  bool operator==(const FrameDropped&) const = default;
};
struct RecordingStats {
  RecordingIdentity recording;
  SegmentStats stats;
  bool operator==(const RecordingStats&) const = default;
};
// Instead of RecordingStopped when the stop ended in a failure.
struct EncoderError {
  std::optional<RecordingIdentity> recording;
  std::string message;
  bool operator==(const EncoderError&) const = default;
};
// Part of the protocol; this recorder never publishes it.
struct Shutdown {
  std::string reason;
  bool operator==(const Shutdown&) const = default;
};
}  // namespace recorder_event

using RecorderEvent =
    std::variant<recorder_event::SettingsChanged, recorder_event::RecordingStarted,
                 recorder_event::RecordingFirstPacket, recorder_event::RecordingStopped,
                 recorder_event::FrameDropped, recorder_event::RecordingStats,
                 recorder_event::EncoderError, recorder_event::Shutdown>;

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<PacketKind> {
  static constexpr auto desc = external_enum<PacketKind>("PacketKind", {"audio", "video"});
};
template <>
struct Json<PacketInfo> {
  using S = PacketInfo;
  static constexpr auto desc =
      record("PacketInfo", field("kind", &S::kind), field("size_bytes", &S::size_bytes),
             field("pts", &S::pts), field("dts", &S::dts), field("timebase_num", &S::timebase_num),
             field("timebase_den", &S::timebase_den), field("keyframe", &S::keyframe),
             field("dts_usec", &S::dts_usec), field("sys_dts_usec", &S::sys_dts_usec),
             field("priority", &S::priority), field("drop_priority", &S::drop_priority),
             field("track_idx", &S::track_idx));
};
template <>
struct Json<PacketTiming> {
  using S = PacketTiming;
  static constexpr auto desc = record("PacketTiming", field("pts", &S::pts),
                                      field("cts_ns", &S::cts_ns), field("fer_ns", &S::fer_ns),
                                      field("ferc_ns", &S::ferc_ns), field("pir_ns", &S::pir_ns));
};
template <>
struct Json<SegmentStats> {
  using S = SegmentStats;
  static constexpr auto desc =
      record("SegmentStats", field("output_total_frames", &S::output_total_frames),
             field("output_dropped_frames", &S::output_dropped_frames),
             field("video_total_frames", &S::video_total_frames),
             field("video_skipped_frames", &S::video_skipped_frames),
             field("render_total_frames", &S::render_total_frames),
             field("render_lagged_frames", &S::render_lagged_frames));
};
template <>
struct Json<recorder_event::SettingsChanged> {
  using S = recorder_event::SettingsChanged;
  static constexpr auto desc =
      variant_fields(field("revision", &S::revision), field("settings", &S::settings),
                     field("resolved", &S::resolved));
};
template <>
struct Json<recorder_event::RecordingStarted> {
  using S = recorder_event::RecordingStarted;
  static constexpr auto desc =
      variant_fields(field("recording", &S::recording), field("output_path", &S::output_path),
                     field("started_at_unix_ms", &S::started_at_unix_ms));
};
template <>
struct Json<recorder_event::RecordingFirstPacket> {
  using S = recorder_event::RecordingFirstPacket;
  static constexpr auto desc =
      variant_fields(field("recording", &S::recording), field("output_path", &S::output_path),
                     field("first_packet_at_unix_ms", &S::first_packet_at_unix_ms),
                     field("packet", &S::packet), field("packet_time", &S::packet_time));
};
template <>
struct Json<recorder_event::RecordingStopped> {
  using S = recorder_event::RecordingStopped;
  static constexpr auto desc =
      variant_fields(field("recording", &S::recording), field("output_path", &S::output_path),
                     field("duration_ms", &S::duration_ms), field("forced", &S::forced));
};
template <>
struct Json<recorder_event::FrameDropped> {
  static constexpr auto desc = variant_fields(field("count", &recorder_event::FrameDropped::count));
};
template <>
struct Json<recorder_event::RecordingStats> {
  using S = recorder_event::RecordingStats;
  static constexpr auto desc =
      variant_fields(field("recording", &S::recording), field("stats", &S::stats));
};
template <>
struct Json<recorder_event::EncoderError> {
  using S = recorder_event::EncoderError;
  static constexpr auto desc =
      variant_fields(field("recording", &S::recording), field("message", &S::message));
};
template <>
struct Json<recorder_event::Shutdown> {
  static constexpr auto desc = variant_fields(field("reason", &recorder_event::Shutdown::reason));
};
template <>
struct Json<RecorderEvent> {
  static constexpr auto desc = external_enum<RecorderEvent>(
      "RecorderEvent",
      {"settings_changed", "recording_started", "recording_first_packet", "recording_stopped",
       "frame_dropped", "recording_stats", "encoder_error", "shutdown"});
};

}  // namespace tolvar_transport::json
