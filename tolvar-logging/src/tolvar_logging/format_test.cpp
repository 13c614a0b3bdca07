/*
 * Pins the exact output of both renderings for a fixed instant, and checks trailing line-end
 * trimming, colour escapes and JSON key order. Also covers invalid-UTF-8 replacement, the NO_COLOR
 * rule, utf8_env and the UTF-8 validator's edge cases.
 */
#include "tolvar_logging/format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvar_logging {
namespace {

using namespace std::chrono;
using support::Level;

// 2026-03-14T08:15:02.123456Z
const LogClock::time_point kTime =
    LogClock::time_point{sys_days{year{2026} / 3 / 14}.time_since_epoch() + hours{8} + minutes{15} +
                         seconds{2} + microseconds{123456}};

// Covers each kind of field value: a signed integer, a boolean, an unsigned integer, text and a
// double.
support::LogEvent starting_event() {
  return {Level::Info,
          "tolvar_recorder",
          "tolvar-recorder starting",
          {{"pid", 4242},
           {"elevated", false},
           {"parent_pid", std::uint32_t{7}},
           {"log_dir", "/var/log/x"},
           {"ratio", 0.5}}};
}

// The second case checks that a zero fraction still prints all six digits.
TEST(FormatTimestamp, WritesUtcWithSixDigitsOfMicroseconds) {
  EXPECT_EQ(format_timestamp(kTime), "2026-03-14T08:15:02.123456Z");
  EXPECT_EQ(format_timestamp(LogClock::time_point{sys_days{year{2026} / 1 / 1}}),
            "2026-01-01T00:00:00.000000Z");
}

TEST(FormatStderrLine, ShowsTimestampLevelTargetMessageAndFieldsWithoutColour) {
  // The two spaces before INFO come from right-aligning the level to five columns.
  EXPECT_EQ(format_stderr_line(starting_event(), kTime, false),
            "2026-03-14T08:15:02.123456Z  INFO tolvar_recorder: tolvar-recorder starting "
            "pid=4242 elevated=false parent_pid=7 log_dir=/var/log/x ratio=0.5\n");
  // An event with no fields ends right after the message.
  EXPECT_EQ(format_stderr_line({Level::Error, "libobs", "boom", {}}, kTime, false),
            "2026-03-14T08:15:02.123456Z ERROR libobs: boom\n");
}

// A message that ends in its own line feed (libobs passes some on so) still makes one line,
// with no blank line after it; the fields stay on it.
TEST(FormatStderrLine, AMessagesOwnLineEndDoesNotAddABlankLine) {
  // Every mix of trailing \n and \r is trimmed, and the fields still follow on the same line.
  for (const char* message : {"no such file\n", "no such file\r\n", "no such file\n\n"}) {
    EXPECT_EQ(format_stderr_line({Level::Error, "libobs", message, {{"n", 1}}}, kTime, false),
              "2026-03-14T08:15:02.123456Z ERROR libobs: no such file n=1\n")
        << message;
  }
}

TEST(FormatStderrLine, ColourAddsEscapesAroundTheSameText) {
  const auto coloured = format_stderr_line(starting_event(), kTime, true);
  // In colour, the padded level sits between its colour escape and the reset.
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
  // Stripping the escapes gives back the plain line.
  std::string stripped;
  // Skips from each ESC to the 'm' that ends its escape, keeping only visible text.
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, format_stderr_line(starting_event(), kTime, false));
  // Without colour the line contains no escape byte at all.
  EXPECT_EQ(format_stderr_line(starting_event(), kTime, false).find('\x1b'), std::string::npos);
}

TEST(FormatJsonLine, WritesOneObjectWithKeysInOrderAndTypedFields) {
  const auto line = format_json_line(starting_event(), kTime);
  // The double comes out as the quoted text "0.5", while the integers and boolean are unquoted.
  EXPECT_EQ(line,
            R"({"timestamp":"2026-03-14T08:15:02.123456Z","level":"INFO","fields":{)"
            R"("message":"tolvar-recorder starting","pid":4242,"elevated":false,"parent_pid":7,)"
            R"("log_dir":"/var/log/x","ratio":"0.5"},"target":"tolvar_recorder"})"
            "\n");
}

TEST(FormatJsonLine, KeepsMultiLineTextOnOneLineAndReplacesInvalidUtf8) {
  const auto line =
      format_json_line({Level::Warn, "libobs", "first\nsecond \xff\"quoted\"", {}}, kTime);
  // The embedded \n is escaped, so the only raw line feed is the terminator.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const auto parsed = nlohmann::json::parse(line);
  // The lone \xff byte becomes U+FFFD (EF BF BD) instead of making dump throw.
  EXPECT_EQ(parsed["fields"]["message"], "first\nsecond \xEF\xBF\xBD\"quoted\"");
  EXPECT_EQ(parsed["level"], "WARN");
}

// Any non-empty value, even "false", turns colour off.
TEST(ColourEnabled, OnlyANonEmptyNoColorTurnsColourOff) {
  EXPECT_TRUE(colour_enabled(std::nullopt));
  EXPECT_TRUE(colour_enabled(""));
  EXPECT_FALSE(colour_enabled("1"));
  EXPECT_FALSE(colour_enabled("false"));
}

TEST(Utf8Env, ReadsOnlySetValidValues) {
  ::setenv("TOLVAR_LOGGING_TEST_VAR", "caf\xc3\xa9", 1);
  EXPECT_EQ(utf8_env("TOLVAR_LOGGING_TEST_VAR"), "caf\xc3\xa9");
  ::setenv("TOLVAR_LOGGING_TEST_VAR", "caf\xe9", 1);
  // A lone \xe9 is not valid UTF-8, so the value reads as unset.
  EXPECT_EQ(utf8_env("TOLVAR_LOGGING_TEST_VAR"), std::nullopt);
  ::unsetenv("TOLVAR_LOGGING_TEST_VAR");
  // After unsetenv the variable is absent, which also yields nullopt.
  EXPECT_EQ(utf8_env("TOLVAR_LOGGING_TEST_VAR"), std::nullopt);
}

// The rejected cases, in order: a truncated two-byte sequence, a stray continuation byte, an
// overlong '/', a surrogate, and a value above U+10FFFF.
TEST(IsValidUtf8, RejectsMalformedSequences) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  for (const auto& c : {Case{"plain", true}, Case{"\xc3\xa9", true}, Case{"\xf0\x9f\x8e\xa5", true},
                        Case{"\xc3", false}, Case{"\x80", false}, Case{"\xc0\xaf", false},
                        Case{"\xed\xa0\x80", false}, Case{"\xf4\x90\x80\x80", false}}) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace tolvar_logging
