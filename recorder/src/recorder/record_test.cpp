/*
 * Tests the record utility's helpers: the console texts for an output target, the announcement and
 * the completion line, the file-format choice, the output-target choice and the full settings
 * record. The formatting tests run over a table of every output kind and also check that the
 * announcement leaks neither key nor token. The OutputTarget fixture gives each test a fresh
 * temporary directory and deletes it afterwards, so created parent directories can be checked and
 * never outlive the test.
 */
#include "recorder/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace recorder {
namespace {

namespace fs = std::filesystem;
namespace tt = tolvar_transport;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the exe is set; every other argument keeps its default, so each test sets just the fields
// it checks.
RecordArgs args_for(std::string exe) {
  RecordArgs args;
  args.window_exe = std::move(exe);
  return args;
}

TEST(FormatOutputTarget, ShowsWhereTheRecordingGoesButNeverTheKeyOrToken) {
  struct Case {
    tt::OutputSettings output;
    std::string text;
  };
  // One row per output kind, with a Whip row both with and without a token; without one the text
  // has no "(token=***)" suffix.
  const std::vector<Case> table = {
      {tt::output_settings::File{"/r/a b.mp4", tt::RecordingFormat::HybridMp4}, "file:/r/a b.mp4"},
      {tt::output_settings::Stream{"rtmp://h/app", "sekrit"}, "rtmp://h/app (key=***)"},
      {tt::output_settings::Whip{"http://h/whip/livestream", "tok"},
       "whip:http://h/whip/livestream (token=***)"},
      {tt::output_settings::Whip{"http://h/whip/livestream", std::nullopt},
       "whip:http://h/whip/livestream"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(format_output_target(row.output), row.text);
    // The label "token" itself contains "tok", so a leaked token is looked for as "tok)", the form
    // it would take as "(token=tok)".
    EXPECT_THAT(record_announcement(args_for("x"), row.output),
                Not(::testing::AnyOf(HasSubstr("sekrit"), HasSubstr("tok)"))));
  }
}

TEST(RecordAnnouncement, QuotesTheExeInDebugFormWithTheArrow) {
  // The exe holds a quote, a backslash and a newline; the debug form escapes each, so `a"b\c` plus
  // newline becomes "a\"b\\c\n" inside quotes, and the whole line ends with a newline.
  auto args = args_for("a\"b\\c\n");
  args.seconds = 3;
  EXPECT_EQ(record_announcement(args, tt::output_settings::Stream{"rtmp://h/a", "k"}),
            "record: 3 seconds → rtmp://h/a (key=***) (window exe: \"a\\\"b\\\\c\\n\", method: "
            "WGC)\n");
}

TEST(RecordCompletion, NamesTheFileStreamOrWhipUrl) {
  EXPECT_EQ(record_completion(tt::output_settings::File{"/r/x.mp4", tt::RecordingFormat::Mp4}),
            "recording saved to /r/x.mp4\n");
  EXPECT_EQ(record_completion(tt::output_settings::Stream{"rtmp://h/a", "k"}),
            "streamed to rtmp://h/a\n");
  EXPECT_EQ(record_completion(tt::output_settings::Whip{"http://w", "t"}),
            "whip published to http://w\n");
}

// Mp4 is the fallback both when HybridMp4 is absent and when nothing is offered.
TEST(ChooseFileFormat, HybridMp4WhenOfferedElseMp4) {
  EXPECT_EQ(choose_file_format({tt::RecordingFormat::Mp4, tt::RecordingFormat::HybridMp4}),
            tt::RecordingFormat::HybridMp4);
  EXPECT_EQ(choose_file_format({tt::RecordingFormat::Matroska, tt::RecordingFormat::Mp4}),
            tt::RecordingFormat::Mp4);
  EXPECT_EQ(choose_file_format({}), tt::RecordingFormat::Mp4);
}

class OutputTarget : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in the string's own buffer and returns null on failure; the ASSERT
  // stops the test before an unset `dir_` is used.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvar-record-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A path is also set, to show WHIP and then a stream take precedence over it and that no "sub"
// directory gets created.
TEST_F(OutputTarget, WhipWinsThenStreamAndNeitherTouchesTheFileSystem) {
  auto args = args_for("x");
  args.path = "sub/never.mp4";
  args.whip = "http://h/whip/livestream";
  EXPECT_EQ(
      *choose_output_target(args, dir_, tt::RecordingFormat::Mp4),
      tt::OutputSettings(tt::output_settings::Whip{"http://h/whip/livestream", std::nullopt}));
  args.whip.reset();
  args.stream = "rtmp://h/a";
  args.key = "k";
  EXPECT_EQ(*choose_output_target(args, dir_, tt::RecordingFormat::Mp4),
            tt::OutputSettings(tt::output_settings::Stream{"rtmp://h/a", "k"}));
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
  args.key.reset();
  // A stream without a key is an error whose text names the missing --key option.
  auto missing_key = choose_output_target(args, dir_, tt::RecordingFormat::Mp4);
  ASSERT_FALSE(missing_key);
  EXPECT_THAT(missing_key.error().to_string(), HasSubstr("--key"));
}

// The joined path keeps "a/.." as written, yet the directory expected afterwards is b/c under the
// temporary directory.
TEST_F(OutputTarget, RelativePathJoinsTheCurrentDirectoryUnnormalisedAndCreatesItsParents) {
  auto args = args_for("x");
  args.path = "a/../b/c/clip.mkv";
  auto target = choose_output_target(args, dir_, tt::RecordingFormat::HybridMp4);
  ASSERT_TRUE(target) << target.error().to_string();
  // The extension does not change the format.
  EXPECT_EQ(*target, tt::OutputSettings(tt::output_settings::File{dir_ / "a/../b/c/clip.mkv",
                                                                  tt::RecordingFormat::HybridMp4}));
  EXPECT_TRUE(fs::is_directory(dir_ / "b" / "c"));
}

// An absolute path ignores `current_dir`, so "/elsewhere" never shows in the result.
TEST_F(OutputTarget, AbsolutePathIsKeptAndAnUncreatableParentIsReported) {
  auto args = args_for("x");
  args.path = dir_ / "abs.mp4";
  EXPECT_EQ(
      *choose_output_target(args, "/elsewhere", tt::RecordingFormat::Mp4),
      tt::OutputSettings(tt::output_settings::File{dir_ / "abs.mp4", tt::RecordingFormat::Mp4}));
  // A regular file named "file" blocks creating a directory of that name; the error names that
  // parent, not the clip.
  std::ofstream(dir_ / "file") << "x";
  args.path = dir_ / "file" / "clip.mp4";
  auto target = choose_output_target(args, "/", tt::RecordingFormat::Mp4);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().text(), "failed to create " + (dir_ / "file").string());
}

// Starts from default_window_source and applies only the changes record_settings makes (the exe
// target and WGC), then compares the whole target at once.
TEST(RecordSettings, FillsEveryFieldAsTheUtilityRecords) {
  tt::OutputSettings output = tt::output_settings::File{"/r/x.mp4", tt::RecordingFormat::Mp4};
  auto settings = record_settings("xclock", output);

  auto window = default_window_source();
  EXPECT_EQ(window.method, tt::WindowCaptureMethod::Auto);
  EXPECT_FALSE(window.window);
  window.window = tt::WindowTarget{"", "", "xclock"};
  window.method = tt::WindowCaptureMethod::Wgc;
  EXPECT_EQ(settings.target, tt::TargetSettings(window));
  EXPECT_EQ(window.source_name, "window-capture");
  EXPECT_EQ(window.priority, tt::WindowPriority::Exe);
  EXPECT_TRUE(window.capture_cursor && window.client_area);
  EXPECT_FALSE(window.compatibility || window.force_sdr || window.capture_audio);

  EXPECT_EQ(settings.video.base_resolution,
            tt::ResolutionSetting(tt::resolution_setting::Source{}));
  EXPECT_EQ(settings.video.output_resolution,
            tt::ResolutionSetting(tt::resolution_setting::Source{}));
  EXPECT_EQ(settings.video.fps, tt::FpsSetting(tt::fps_setting::Value{120, 1}));
  EXPECT_EQ(settings.video.adapter, tt::AdapterSetting(tt::adapter_setting::Auto{}));

  // Exactly one audio source: desktop output on the automatic device at full volume, unmuted.
  ASSERT_EQ(settings.audio.sources.size(), 1u);
  const auto& desktop = settings.audio.sources[0];
  EXPECT_EQ(desktop.id, "desktop");
  EXPECT_EQ(desktop.input, tt::AudioInputSetting(tt::audio_input_setting::DesktopOutput{
                               tt::device_setting::Auto{}, true}));
  EXPECT_EQ(desktop.volume_percent, 100u);
  EXPECT_FALSE(desktop.muted);
  EXPECT_EQ(settings.audio.sample_rate, tt::SampleRateSetting(tt::sample_rate_setting::Hz{48000}));
  EXPECT_EQ(settings.audio.channel_layout,
            tt::ChannelLayoutSetting(tt::channel_layout_setting::Auto{}));

  EXPECT_EQ(settings.encoders.video.selection, tt::EncoderSelection(tt::encoder_selection::Auto{}));
  EXPECT_EQ(settings.encoders.video.rate_control,
            tt::RateControlSetting(tt::rate_control_setting::Auto{}));
  EXPECT_EQ(settings.encoders.video.keyframe_interval_seconds,
            tt::NumericSetting(tt::numeric_setting::Value{2}));
  EXPECT_EQ(settings.encoders.audio.selection, tt::EncoderSelection(tt::encoder_selection::Auto{}));
  EXPECT_EQ(settings.encoders.audio.bitrate_kbps,
            tt::NumericSetting(tt::numeric_setting::Value{160}));
  EXPECT_EQ(settings.output, output);
}

}  // namespace
}  // namespace recorder
