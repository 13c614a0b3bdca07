/*
 * Checks the builder's size fallback and the obs_video_info that build() fills, including where
 * its module-name pointer points. Also checks that moving an ObsVideoConfig keeps that pointer
 * valid, the default audio and sink of ObsStartupConfig, and the text of the leak and
 * version-mismatch lines. The builder tests call with_primary_size directly, so they do not depend
 * on an X display. The ObsStartupConfig test goes through with_display_defaults and reads whatever
 * display is present, but checks only audio, sink and config path.
 */
#include "lumbra/startup_config.h"

#include <gtest/gtest.h>

#include "lumbra/startup.h"

namespace lumbra {
namespace {

TEST(VideoConfigBuilder, DefaultsToThePrimarySizeElse1920x1080) {
  auto none = VideoConfigBuilder::with_primary_size(std::nullopt);
  EXPECT_EQ(std::tie(none.base_width, none.base_height, none.output_width, none.output_height),
            std::make_tuple(1920u, 1080u, 1920u, 1080u));
  // For the given-size case, only two of the four size fields are checked.
  auto screen = VideoConfigBuilder::with_primary_size(std::pair{1280u, 720u});
  EXPECT_EQ(std::tie(screen.base_width, screen.output_height), std::make_tuple(1280u, 720u));
}

TEST(VideoConfigBuilder, BuildFillsTheLibobsRecordAndNamesTheGraphicsModule) {
  auto builder = VideoConfigBuilder::with_primary_size(std::pair{1280u, 720u});
  builder.fps_num = 60;
  ObsVideoConfig config = builder.build();
  const obs_video_info& info = config.video_info();
  EXPECT_STREQ(info.graphics_module, "libobs-opengl");
  // Compares pointers, not text: the record's name must point into the config's own string.
  EXPECT_EQ(info.graphics_module, config.graphics_module().c_str());
  EXPECT_EQ(info.fps_num, 60u);
  EXPECT_EQ(info.output_format, VIDEO_FORMAT_NV12);
  EXPECT_EQ(info.colorspace, VIDEO_CS_709);
  EXPECT_EQ(info.scale_type, OBS_SCALE_LANCZOS);
  EXPECT_TRUE(info.gpu_conversion);
  EXPECT_EQ(config.sdr_white_level(), 300.0f);
  EXPECT_EQ(config.hdr_nominal_peak_level(), 1000.0f);

  builder.graphics_module = ObsGraphicsModule::D3D11;
  // Switching the enum on the same builder and building again gives the D3D11 file name, so
  // build() can be called again after a change.
  EXPECT_EQ(builder.build().graphics_module().view(), "libobs-d3d11.dll");
}

TEST(VideoConfigBuilder, MovingTheConfigKeepsTheModuleNamePointerValid) {
  ObsVideoConfig first = VideoConfigBuilder::with_primary_size(std::nullopt).build();
  ObsVideoConfig moved = std::move(first);
  // Reading through the moved-to config is what would expose a pointer left at the moved-from
  // object.
  EXPECT_STREQ(moved.video_info().graphics_module, "libobs-opengl");
}

TEST(ObsStartupConfig, DefaultsAre44100HzStereoAConsoleSinkAndNoConfigPath) {
  auto config = ObsStartupConfig::with_defaults();
  EXPECT_EQ(config.audio_info.samples_per_sec, 44100u);
  EXPECT_EQ(config.audio_info.speakers, SPEAKERS_STEREO);
  EXPECT_EQ(config.audio_info.max_buffering_ms, 0u);
  EXPECT_FALSE(config.audio_info.fixed_buffering);
  ASSERT_NE(config.log_sink, nullptr);
  // The default sink's debug text identifies it as a ConsoleLogger.
  EXPECT_EQ(config.log_sink->debug(), "ConsoleLogger { _private: () }");
  EXPECT_FALSE(config.module_config_path.has_value());
}

TEST(StartupLines, LeakReportAndVersionWarning) {
  EXPECT_EQ(memory_leak_line(0),
            std::make_pair(ObsLogLevel::Info,
                           std::string("Number of memory leaks: 0 (this is an issue in the OBS "
                                       "source code that cannot be fixed)")));
  // One leftover allocation still counts as Info; the switch to Error comes at two.
  EXPECT_EQ(memory_leak_line(1).first, ObsLogLevel::Info);
  EXPECT_EQ(memory_leak_line(2),
            std::make_pair(ObsLogLevel::Error, std::string("Number of memory leaks: 2")));
  auto lines = version_mismatch_lines("29.0.2");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(33, '!'));
  EXPECT_EQ(lines[1],
            "OBS major version mismatch: installed version is 29.0.2, but expected major version "
            "32. Expect crashes or bugs!!");
  EXPECT_EQ(lines[2], lines[0]);
}

}  // namespace
}  // namespace lumbra
