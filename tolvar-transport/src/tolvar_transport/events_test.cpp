/*
 * Pins the exact JSON line of each RecorderEvent alternative through a parameterized golden test.
 * Each event is an object with one key, the event's wire name, holding its fields in declaration
 * order. An empty optional is written as null.
 */
#include "tolvar_transport/events.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvar_transport {
namespace {

// A write failure is recorded by EXPECT_TRUE but the partial output is still returned, so the
// golden comparison also reports it.
std::string write(const RecorderEvent& event) {
  std::string out;
  EXPECT_TRUE(json::append_json(out, event).has_value());
  return out;
}

// Settings with every choice on auto and a stream output. The golden line shows each auto choice
// written as {"mode":"auto"}.
RecorderSettings monitor_stream_settings() {
  return RecorderSettings{
      MonitorSourceSettings{"screen", monitor_target_setting::Auto{}, MonitorCaptureMethod::Auto,
                            true, false, false},
      VideoSettings{resolution_setting::Auto{}, resolution_setting::Auto{}, fps_setting::Auto{},
                    adapter_setting::Auto{}},
      AudioSettings{{}, sample_rate_setting::Auto{}, channel_layout_setting::Auto{}},
      output_settings::Stream{"rtmp://live.example/app", "sk-123"},
      EncoderSettings{VideoEncoderSettings{encoder_selection::Auto{}, rate_control_setting::Auto{},
                                           numeric_setting::Auto{}},
                      AudioEncoderSettings{encoder_selection::Auto{}, numeric_setting::Auto{}}}};
}

// The resolved counterpart written into the golden line. Its positional values map to fields, e.g.
// 1280, 720, 1280, 720, 30, 1, 0 become base and output width and height, fps 30/1 and
// adapter_index 0. Its output carries only a descriptor with the key masked, not the key itself.
ResolvedRecorderSettings monitor_stream_resolved() {
  return ResolvedRecorderSettings{
      ResolvedTargetSettings{TargetKind::Monitor, "screen", "Screen 0 (:0.0)"},
      ResolvedVideoSettings{1280, 720, 1280, 720, 30, 1, 0, "llvmpipe"},
      ResolvedAudioSettings{{}, 48000, ChannelLayout::Stereo},
      resolved_output_settings::Stream{"rtmp://live.example/app (key=***)"},
      ResolvedEncoderSettings{
          ResolvedVideoEncoderSettings{"obs_x264", "x264", resolved_rate_control::Cbr{6000}, 2},
          ResolvedAudioEncoderSettings{"ffmpeg_aac", "FFmpeg AAC", 160}},
      SettingsApplication::NextRecording};
}

// One row of the golden table.
struct EventCase {
  const char* name;
  // Becomes the test's name suffix, so it must be unique and use only letters, digits and
  // underscores.
  RecorderEvent event;
  std::string golden;
};

class RecorderEventJson : public testing::TestWithParam<EventCase> {};

TEST_P(RecorderEventJson, WritesTheGoldenLine) {
  EXPECT_EQ(write(GetParam().event), GetParam().golden);
}

// Positional fields in PacketInfo order: video, 4096 bytes, pts -2, dts -4, timebase 1/30,
// keyframe, dts_usec -66666, sys_dts_usec 1765540000, priority 3, drop_priority 2, track 0. The
// negative values check that signed fields keep their sign.
const PacketInfo kFirstVideoPacket{PacketKind::Video, 4096, -2, -4, 1, 30, true, -66666,
                                   1765540000,        3,    2,  0};

// Several cases cover edge values: PacketTiming holds cts_ns at the full uint64 maximum, an empty
// PacketInfo{} shows its defaults, and escaped quotes appear in an error message. Golden strings
// containing `)"`, as in "Screen 0 (:0.0)" followed by a quote, use the R"j(...)j" delimiter so
// the raw string does not end early.
INSTANTIATE_TEST_SUITE_P(
    EachEvent, RecorderEventJson,
    testing::Values(
        EventCase{
            "settings_changed",
            recorder_event::SettingsChanged{SettingsRevision{4}, monitor_stream_settings(),
                                            monitor_stream_resolved()},
            R"({"settings_changed":{"revision":4,"settings":{"target":{"kind":"monitor","source_name":"screen",)"
            R"("monitor":{"mode":"auto"},"method":"auto","capture_cursor":true,"compatibility":false,"force_sdr":false},)"
            R"("video":{"base_resolution":{"mode":"auto"},"output_resolution":{"mode":"auto"},"fps":{"mode":"auto"},)"
            R"("adapter":{"mode":"auto"}},"audio":{"sources":[],"sample_rate":{"mode":"auto"},"channel_layout":{"mode":"auto"}},)"
            R"("output":{"kind":"stream","url":"rtmp://live.example/app","key":"sk-123"},)"
            R"("encoders":{"video":{"selection":{"mode":"auto"},"rate_control":{"mode":"auto"},)"
            R"("keyframe_interval_seconds":{"mode":"auto"}},"audio":{"selection":{"mode":"auto"},"bitrate_kbps":{"mode":"auto"}}}},)"
            R"j("resolved":{"target":{"kind":"monitor","source_name":"screen","descriptor":"Screen 0 (:0.0)"},)j"
            R"("video":{"base_width":1280,"base_height":720,"output_width":1280,"output_height":720,"fps_num":30,)"
            R"("fps_den":1,"adapter_index":0,"adapter_name":"llvmpipe"},"audio":{"sources":[],"sample_rate_hz":48000,)"
            R"j("channel_layout":"stereo"},"output":{"kind":"stream","descriptor":"rtmp://live.example/app (key=***)"},)j"
            R"("encoders":{"video":{"id":"obs_x264","name":"x264","rate_control":{"mode":"cbr","bitrate_kbps":6000},)"
            R"("keyframe_interval_seconds":2},"audio":{"id":"ffmpeg_aac","name":"FFmpeg AAC","bitrate_kbps":160}},)"
            R"("applies":"next_recording"}}})"},
        EventCase{"recording_started",
                  recorder_event::RecordingStarted{RecordingIdentity{"rec-1"}, "file:/tmp/a.mkv",
                                                   1765540000123},
                  R"({"recording_started":{"recording":"rec-1","output_path":"file:/tmp/a.mkv",)"
                  R"("started_at_unix_ms":1765540000123}})"},
        EventCase{
            "recording_first_packet_without_timing",
            recorder_event::RecordingFirstPacket{RecordingIdentity{"rec-1"}, "file:/tmp/a.mkv",
                                                 1765540000400, kFirstVideoPacket, std::nullopt},
            R"({"recording_first_packet":{"recording":"rec-1","output_path":"file:/tmp/a.mkv",)"
            R"("first_packet_at_unix_ms":1765540000400,"packet":{"kind":"video","size_bytes":4096,)"
            R"("pts":-2,"dts":-4,"timebase_num":1,"timebase_den":30,"keyframe":true,"dts_usec":-66666,)"
            R"("sys_dts_usec":1765540000,"priority":3,"drop_priority":2,"track_idx":0},"packet_time":null}})"},
        EventCase{
            "recording_first_packet_with_timing",
            recorder_event::RecordingFirstPacket{RecordingIdentity{"r"}, "o", 1, PacketInfo{},
                                                 PacketTiming{-1, 18446744073709551615u, 2, 3, 4}},
            R"({"recording_first_packet":{"recording":"r","output_path":"o","first_packet_at_unix_ms":1,)"
            R"("packet":{"kind":"video","size_bytes":0,"pts":0,"dts":0,"timebase_num":0,"timebase_den":0,)"
            R"("keyframe":false,"dts_usec":0,"sys_dts_usec":0,"priority":0,"drop_priority":0,"track_idx":0},)"
            R"("packet_time":{"pts":-1,"cts_ns":18446744073709551615,"fer_ns":2,"ferc_ns":3,"pir_ns":4}}})"},
        EventCase{"recording_stopped",
                  recorder_event::RecordingStopped{RecordingIdentity{"rec-1"}, "file:/tmp/a.mkv",
                                                   5000, true},
                  R"({"recording_stopped":{"recording":"rec-1","output_path":"file:/tmp/a.mkv",)"
                  R"("duration_ms":5000,"forced":true}})"},
        EventCase{"frame_dropped", recorder_event::FrameDropped{12},
                  R"({"frame_dropped":{"count":12}})"},
        EventCase{"recording_stats",
                  recorder_event::RecordingStats{RecordingIdentity{"rec-1"},
                                                 SegmentStats{150, 12, 151, 1, 152, 3}},
                  R"({"recording_stats":{"recording":"rec-1","stats":{"output_total_frames":150,)"
                  R"("output_dropped_frames":12,"video_total_frames":151,"video_skipped_frames":1,)"
                  R"("render_total_frames":152,"render_lagged_frames":3}}})"},
        EventCase{
            "encoder_error",
            recorder_event::EncoderError{RecordingIdentity{"rec-1"},
                                         "output stopped: \"disk full\""},
            R"({"encoder_error":{"recording":"rec-1","message":"output stopped: \"disk full\""}})"},
        EventCase{"encoder_error_without_recording",
                  recorder_event::EncoderError{std::nullopt, "x"},
                  R"({"encoder_error":{"recording":null,"message":"x"}})"},
        EventCase{"shutdown", recorder_event::Shutdown{"bye"}, R"({"shutdown":{"reason":"bye"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvar_transport
