/*
 * Renders log events in two ways: a text line for standard error, optionally with ANSI colour, and
 * one JSON object per line for log files. Both share format_timestamp. Also provides the UTF-8
 * check used when reading environment variables such as NO_COLOR.
 */
#include "tolvar_logging/format.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tolvar_logging {
namespace {

// ANSI SGR escapes for dim, italic and reset.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// One foreground colour per level; the empty string covers a value outside the enumerators.
std::string_view level_colour(support::Level level) {
  switch (level) {
    case support::Level::Error: return "\x1b[31m";
    case support::Level::Warn: return "\x1b[33m";
    case support::Level::Info: return "\x1b[32m";
    case support::Level::Debug: return "\x1b[34m";
    case support::Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Integers and booleans stay JSON numbers and booleans. Every other alternative becomes text
// through field_text, so a double 0.5 is written as "0.5".
nlohmann::ordered_json json_value(const support::FieldValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    return *i;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    return *u;
  }
  if (const auto* b = std::get_if<bool>(&value)) {
    return *b;
  }
  return support::field_text(value);
}

}  // namespace

std::string format_timestamp(LogClock::time_point time) {
  // Flooring, not rounding, keeps the fraction in [0, 999999] even for times before the epoch.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  const std::time_t whole = seconds.count();
  std::tm utc{};
  gmtime_r(&whole, &utc);
  // For 08:15:02.123456 the remainder micros - seconds is 123456, written zero-padded to six
  // digits.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     (micros - seconds).count());
}

std::string format_stderr_line(const support::LogEvent& event, LogClock::time_point time,
                               bool colour) {
  // When colour is off these are empty, so the same format string yields the plain line.
  const auto dim = colour ? kDim : "";
  const auto italic = colour ? kItalic : "";
  const auto reset = colour ? kReset : "";
  // libobs passes some lines on with their own line feed; the line ends once, not twice.
  std::string_view message = event.message;
  while (message.ends_with('\n') || message.ends_with('\r')) message.remove_suffix(1);
  // {:>5} right-aligns the level name in five columns, so INFO becomes " INFO" and lines up under
  // "ERROR".
  std::string line =
      fmt::format("{}{}{} {}{:>5}{} {}{}:{} {}", dim, format_timestamp(time), reset,
                  colour ? level_colour(event.level) : "", support::level_name(event.level), reset,
                  dim, event.target, reset, message);
  // Each field appends " name=value": the name italic and the '=' dim when colour is on.
  for (const auto& field : event.fields) {
    fmt::format_to(std::back_inserter(line), " {}{}{}{}={}{}", italic, field.name, reset, dim,
                   reset, support::field_text(field.value));
  }
  line += '\n';
  return line;
}

std::string format_json_line(const support::LogEvent& event, LogClock::time_point time) {
  // ordered_json keeps insertion order, so "message" comes before the event's fields.
  nlohmann::ordered_json fields;
  fields["message"] = event.message;
  for (const auto& field : event.fields) {
    fields[field.name] = json_value(field.value);
  }
  nlohmann::ordered_json line;
  // The order of these assignments is the key order in the output.
  line["timestamp"] = format_timestamp(time);
  line["level"] = support::level_name(event.level);
  line["fields"] = std::move(fields);
  line["target"] = event.target;
  // libobs hands over whatever bytes its modules log; a line must never be lost (or throw)
  // because of them.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

// Colour stays on when the variable is absent or empty.
bool colour_enabled(std::optional<std::string_view> no_color) {
  return !no_color || no_color->empty();
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset value and a value that is not UTF-8 are treated alike.
  if (!value || !is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// Walks the text one sequence at a time: the lead byte gives the length and top bits, and each
// continuation byte adds six bits to the decoded code point.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      // A continuation byte in lead position, or a lead of 0xF8 or above, starts no valid
      // sequence.
      return false;
    }
    // Rejects a sequence cut off by the end of the text.
    if (i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 AF decodes to 0x2F, which is below the two-byte minimum 0x80, so it is
    // rejected as overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (code < kMinimum[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace tolvar_logging
