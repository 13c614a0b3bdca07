/*
 * Tests the dated log files against a real directory. The LogDirectory fixture gives each case its
 * own empty folder under the temporary directory and removes it afterwards; its helpers create old
 * files and read back names and contents. Cases cover the UTC date at midnight, appending to an
 * existing file, moving to the next day but not back, pruning only files of the exact name shape,
 * never deleting the open file, and the error when the file cannot be created.
 */
#include "tolvar_logging/daily_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace tolvar_logging {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Noon UTC by default keeps times away from the day boundary. day(2026, 12, 31, hours{24}) is
// 2027-01-01 00:00.
LogClock::time_point day(int y, unsigned m, unsigned d, hours h = hours{12}) {
  return LogClock::time_point{sys_days{year{y} / m / d}.time_since_epoch() + h};
}

class LogDirectory : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep folders apart across parallel processes and cases;
    // remove_all clears anything left under the same name.
    dir_ =
        fs::temp_directory_path() / ("tolvar-logging-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each created file holds "old\n", so the append test can see it kept.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "old\n"; }
  std::set<std::string> names() const {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      result.insert(entry.path().filename().string());
    }
    return result;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST(LogFileName, JoinsPrefixUtcDateAndSuffixWithDots) {
  EXPECT_EQ(log_file_name("tolvar-recorder", day(2026, 3, 14)), "tolvar-recorder.2026-03-14.log");
  // Just before and at midnight UTC.
  EXPECT_EQ(log_file_name("x", day(2026, 12, 31, hours{24}) - microseconds{1}), "x.2026-12-31.log");
  EXPECT_EQ(log_file_name("x", day(2026, 12, 31, hours{24})), "x.2027-01-01.log");
}

TEST_F(LogDirectory, OpeningCreatesTodaysFileAtOnceAndAppendsToAnExistingOne) {
  touch("tolvar-recorder.2026-03-14.log");
  auto file = DailyLogFile::open(dir_, "tolvar-recorder", 7, day(2026, 3, 14));
  ASSERT_TRUE(file) << file.error();
  (*file)->write("{\"a\":1}\n", day(2026, 3, 14, hours{13}));
  (*file)->flush();
  // The old line comes first: opening appended rather than truncating.
  EXPECT_EQ(read("tolvar-recorder.2026-03-14.log"), "old\n{\"a\":1}\n");
}

TEST_F(LogDirectory, MovesToANewFileOnTheNextUtcDayButNotWhenTheClockGoesBack) {
  auto file = DailyLogFile::open(dir_, "app", 7, day(2026, 3, 14, hours{23}));
  ASSERT_TRUE(file) << file.error();
  (*file)->write("first\n", day(2026, 3, 14, hours{23}));
  (*file)->write("second\n", day(2026, 3, 15, hours{0}));
  (*file)->write("set back\n", day(2026, 3, 14, hours{22}));
  (*file)->flush();
  EXPECT_EQ(read("app.2026-03-14.log"), "first\n");
  // 22:00 on the 14th floors to a day before the current 15th, so it is written to the 15th's
  // file.
  EXPECT_EQ(read("app.2026-03-15.log"), "second\nset back\n");
  EXPECT_EQ((*file)->current_path(), dir_ / "app.2026-03-15.log");
}

TEST_F(LogDirectory, KeepsTheNewestFilesOfItsOwnNameOnly) {
  for (int d = 1; d <= 9; ++d) {
    touch(fmt::format("app.2026-03-{:02}.log", d));
  }
  for (const char* other : {"app.log", "app.2026-03-0x.log", "other.2026-03-01.log",
                            "app.2026-03-01.log.gz", "app-extra.2026-03-01.log"}) {
    touch(other);
  }
  // 9 old files plus today's new one; max 7 keeps 6 others, 04 to 09, plus 10. The other names
  // fail the shape: "app.log" is too short, "0x" is not digits, "other" and "app-extra" lack
  // "app.", and ".gz" breaks the suffix.
  auto file = DailyLogFile::open(dir_, "app", 7, day(2026, 3, 10));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(names(),
            (std::set<std::string>{"app.2026-03-04.log", "app.2026-03-05.log", "app.2026-03-06.log",
                                   "app.2026-03-07.log", "app.2026-03-08.log", "app.2026-03-09.log",
                                   "app.2026-03-10.log", "app.log", "app.2026-03-0x.log",
                                   "other.2026-03-01.log", "app.2026-03-01.log.gz",
                                   "app-extra.2026-03-01.log"}));

  // Each rotation prunes again.
  (*file)->write("x\n", day(2026, 3, 11));
  // Moving to the 11th prunes again: 04 is now the oldest beyond the six others kept.
  EXPECT_FALSE(fs::exists(dir_ / "app.2026-03-04.log"));
  EXPECT_TRUE(fs::exists(dir_ / "app.2026-03-05.log"));
  EXPECT_TRUE(fs::exists(dir_ / "app.2026-03-11.log"));
}

TEST_F(LogDirectory, NeverDeletesTheFileBeingWrittenEvenWhenNewerFilesExist) {
  for (int d = 20; d <= 28; ++d) {
    touch(fmt::format("app.2026-03-{:02}.log", d));
  }
  auto file = DailyLogFile::open(dir_, "app", 3, day(2026, 3, 1));
  ASSERT_TRUE(file) << file.error();
  // 01 is the oldest but is being written; of the rest, only the two newest by name, 27 and 28,
  // stay.
  EXPECT_EQ(names(), (std::set<std::string>{"app.2026-03-01.log", "app.2026-03-27.log",
                                            "app.2026-03-28.log"}));
}

TEST_F(LogDirectory, OpenFailsWithTheWritersErrorWhenTheFileCannotBeCreated) {
  // A directory where the file should be makes the open fail; the error text names the path.
  fs::create_directory(dir_ / "app.2026-03-14.log");
  auto file = DailyLogFile::open(dir_, "app", 7, day(2026, 3, 14));
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("app.2026-03-14.log"), std::string::npos) << file.error();
}

}  // namespace
}  // namespace tolvar_logging
