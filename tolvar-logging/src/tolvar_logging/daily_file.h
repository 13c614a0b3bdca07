// The daily log files: "<prefix>.YYYY-MM-DD.log" (UTC date) in one directory, a new file
// for each day, only the newest `max_files` kept.
//
// A DailyLogFile is owned and used by one thread (the log writer thread); it is not
// synchronised.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tolvar_logging/format.h"

namespace spdlog::details {
class file_helper;
}

namespace tolvar_logging {

// "tolvar-recorder.2026-03-14.log" for `prefix` "tolvar-recorder" on that UTC day.
std::string log_file_name(std::string_view prefix, LogClock::time_point time);

// Deletes the oldest "<prefix>.YYYY-MM-DD.log" files in `dir` so that at most `max_files`
// remain, never `keep` (the file being written); 0 keeps every file. Other files are left alone;
// failures are ignored (a file that cannot be deleted now is tried again at the next rotation).
void remove_old_log_files(const std::filesystem::path& dir, std::string_view prefix,
                          std::size_t max_files, const std::filesystem::path& keep);

class DailyLogFile {
 public:
  // Opens (appending) the file of `now`'s day at once and prunes old files. Fails with
  // the file writer's error text.
  static std::expected<std::unique_ptr<DailyLogFile>, std::string> open(std::filesystem::path dir,
                                                                        std::string prefix,
                                                                        std::size_t max_files,
                                                                        LogClock::time_point now);

  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Appends `line` as it is (it carries its own line feed), first moving on to a new file
  // when `time` falls on a later UTC day than the current file's. A clock set back keeps
  // writing the current file. Throws spdlog::spdlog_ex when the file cannot be written.
  void write(std::string_view line, LogClock::time_point time);
  void flush();

  const std::filesystem::path& current_path() const { return path_; }

 private:
  DailyLogFile(std::filesystem::path dir, std::string prefix, std::size_t max_files);
  void open_day(LogClock::time_point time);

  std::filesystem::path dir_;
  std::string prefix_;
  std::size_t max_files_;
  std::unique_ptr<spdlog::details::file_helper> file_;
  std::chrono::sys_days day_{};
  std::filesystem::path path_;
};

}  // namespace tolvar_logging
