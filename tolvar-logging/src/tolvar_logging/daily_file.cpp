/*
 * Names, opens, rotates and prunes dated log files. log_file_name builds "<prefix>.YYYY-MM-DD.log"
 * from the UTC day. open_day opens that file for appending through spdlog's file_helper, records
 * its day and path, then prunes. write switches to a new day's file before appending whenever the
 * event's day is later. Pruning counts only names whose middle has the date shape, so other files
 * in the directory are never deleted.
 */
#include "tolvar_logging/daily_file.h"

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/file_helper.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace tolvar_logging {
namespace {

// Checks the shape only, not calendar validity: ten characters, hyphens at 4 and 7, digits
// elsewhere.
bool is_date(std::string_view text) {
  if (text.size() != 10) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 4 || i == 7;
    if (hyphen ? text[i] != '-' : !std::isdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

bool is_log_file_name(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".log";
  if (!name.starts_with(prefix) || !name.substr(prefix.size()).starts_with('.') ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const auto date_start = prefix.size() + 1;
  // Guards the substr below against a name too short to hold a date. For prefix "app", "app.log"
  // passes the earlier checks, but 7 < 4 + 4, so it is refused.
  if (name.size() < date_start + kSuffix.size()) {
    return false;
  }
  return is_date(name.substr(date_start, name.size() - date_start - kSuffix.size()));
}

}  // namespace

std::string log_file_name(std::string_view prefix, LogClock::time_point time) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{}.{:04}-{:02}-{:02}.log", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

void remove_old_log_files(const std::filesystem::path& dir, std::string_view prefix,
                          std::size_t max_files, const std::filesystem::path& keep) {
  // 0 means no limit; returning here also keeps max_files - 1 from wrapping around.
  if (max_files == 0) {
    return;
  }
  std::error_code error;
  std::vector<std::string> names;
  // If the directory cannot be opened, the iterator starts at its end and nothing is removed.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    auto name = entry.path().filename().string();
    if (entry.is_regular_file(error) && is_log_file_name(name, prefix) &&
        name != keep.filename().string()) {
      names.push_back(std::move(name));
    }
  }
  // The date in the name sorts like the name itself; the file being written counts too.
  const std::size_t others_kept = max_files - 1;
  if (names.size() <= others_kept) {
    return;
  }
  // Newest first, so what is past the first others_kept entries is the oldest. With 9 old files,
  // max 7: others_kept 6, so 03, 02, 01 go.
  std::ranges::sort(names, std::greater<>{});
  for (auto it = names.begin() + static_cast<std::ptrdiff_t>(others_kept); it != names.end();
       ++it) {
    // Errors are ignored; a file left now is tried again at the next rotation.
    std::filesystem::remove(dir / *it, error);
  }
}

DailyLogFile::DailyLogFile(std::filesystem::path dir, std::string prefix, std::size_t max_files)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      max_files_(max_files),
      file_(std::make_unique<spdlog::details::file_helper>()) {}

DailyLogFile::~DailyLogFile() = default;

std::expected<std::unique_ptr<DailyLogFile>, std::string> DailyLogFile::open(
    std::filesystem::path dir, std::string prefix, std::size_t max_files,
    LogClock::time_point now) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<DailyLogFile> file(
      new DailyLogFile(std::move(dir), std::move(prefix), max_files));
  try {
    file->open_day(now);
  } catch (const spdlog::spdlog_ex& e) {
    // open_day throws spdlog_ex when the file cannot be opened; its text becomes the error.
    return std::unexpected(e.what());
  }
  return file;
}

void DailyLogFile::open_day(LogClock::time_point time) {
  auto path = dir_ / log_file_name(prefix_, time);
  // false asks file_helper not to truncate, so an existing file of that day is appended to.
  file_->open(path.string(), false);
  // day_ and path_ change only after the open succeeded. Pruning runs after path_ is set, so the
  // new file is the one kept.
  day_ = std::chrono::floor<std::chrono::days>(time);
  path_ = std::move(path);
  remove_old_log_files(dir_, prefix_, max_files_, path_);
}

void DailyLogFile::write(std::string_view line, LogClock::time_point time) {
  // Only a strictly later UTC day rotates; an earlier time from a clock set back stays in the
  // current file.
  if (std::chrono::floor<std::chrono::days>(time) > day_) {
    // Flushes what is buffered for the old day's file before open_day replaces it.
    file_->flush();
    open_day(time);
  }
  spdlog::memory_buf_t buffer;
  buffer.append(line.data(), line.data() + line.size());
  file_->write(buffer);
}

void DailyLogFile::flush() {
  file_->flush();
}

}  // namespace tolvar_logging
