/*
 * Exercises parse_cli through tables of command lines. Accepted lines must yield the expected
 * CliCommand, compared with the argument structs' defaulted operator==. Rejected lines must end
 * with code 2 and an "error: " message on standard error only. Further tests check specific error
 * messages, version output, and the content and placement of short and long help. The parse helper
 * adds the program name, so each row lists only what a user would type.
 */
#include "recorder/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace recorder {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::variant<CliCommand, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tolvar-recorder");
  return parse_cli(args);
}

// name becomes the test name through the INSTANTIATE lambda, so it must be a valid gtest name:
// letters, digits and underscores only.
struct AcceptedCase {
  std::string name;
  std::vector<std::string> args;
  CliCommand expected;
};

class AcceptedCommandLine : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedCommandLine, ParsesIntoTheCommandWithDefaultsFilledIn) {
  auto parsed = parse(GetParam().args);
  // The streamed message is evaluated only when the assertion fails, so std::get<CliExit> runs
  // only when parsed really holds a CliExit, and it shows why the line was rejected.
  ASSERT_TRUE(std::holds_alternative<CliCommand>(parsed))
      << std::get<CliExit>(parsed).err << std::get<CliExit>(parsed).out;
  EXPECT_EQ(std::get<CliCommand>(parsed), GetParam().expected);
}

// Only the pipe name is set; every other field keeps its struct default, e.g. an idle timeout of
// 30.
ServeArgs serve(std::string pipe) {
  ServeArgs args;
  args.pipe_name = std::move(pipe);
  return args;
}

// The path stays "monitor-capture.mp4" and the duration 10, as they would on the command line.
RecordArgs record(std::string exe) {
  RecordArgs args;
  args.window_exe = std::move(exe);
  return args;
}

std::vector<AcceptedCase> accepted_cases() {
  std::vector<AcceptedCase> cases;
  cases.push_back({"ServeWithPipeOnly", {"serve", "--pipe-name", "p"}, serve("p")});
  {
    auto args = serve(R"(\\.\pipe\tolvar-rec-1)");
    // 4294967295 is the largest std::uint32_t, so the parent pid accepts its whole range; an idle
    // timeout of 0 is accepted too.
    args.parent_pid = 4294967295u;
    args.idle_timeout_secs = 0;
    args.log_dir = "logs here";
    args.module_config_dir = "rel/cfg";
    cases.push_back(
        {"ServeWithEveryOptionInBothValueForms",
         {"serve", R"(--pipe-name=\\.\pipe\tolvar-rec-1)", "--parent-pid", "4294967295",
          "--idle-timeout-secs=0", "--log-dir", "logs here", "--module-config-dir=rel/cfg"},
         args});
  }
  {
    auto args = serve("p");
    // 18446744073709551615 is the largest std::uint64_t; the options also come in a different
    // order than they were registered.
    args.idle_timeout_secs = 18446744073709551615ull;
    cases.push_back({"ServeIdleTimeoutAtTheTopOf64Bits",
                     {"serve", "--idle-timeout-secs", "18446744073709551615", "--pipe-name", "p"},
                     args});
  }
  {
    auto args = serve("p");
    // The two-argument constructor keeps exactly those two bytes; --log-dir has no UTF-8 check, so
    // these bytes, which are not UTF-8, pass.
    args.log_dir = std::filesystem::path(std::string("\xff\xfe", 2));
    cases.push_back({"ServeLogDirTakesBytesThatAreNotUtf8",
                     {"serve", "--pipe-name", "p", "--log-dir", "\xff\xfe"},
                     args});
  }
  cases.push_back(
      {"RecordWithWindowExeOnly", {"record", "--window-exe", "xclock"}, record("xclock")});
  {
    auto args = record("xclock");
    args.path = "out/clip.mkv";
    args.seconds = 3;
    // The positional PATH may come before the options.
    cases.push_back({"RecordWithPathAndSeconds",
                     {"record", "out/clip.mkv", "--window-exe", "xclock", "--seconds", "3"},
                     args});
  }
  {
    // The path stays at its default even though --stream excludes PATH, because only given
    // arguments count.
    auto args = record("game.exe");
    args.stream = "rtmp://host/app";
    args.key = "secret";
    cases.push_back(
        {"RecordStreamWithKeyAndDefaultPath",
         {"record", "--window-exe", "game.exe", "--stream", "rtmp://host/app", "--key", "secret"},
         args});
  }
  {
    auto args = record("game.exe");
    args.whip = "http://localhost:8889/whip/livestream";
    args.whip_token = "t";
    // The "=" form of --whip-token comes before --window-exe, showing that the order does not
    // matter.
    cases.push_back({"RecordWhipWithToken",
                     {"record", "--whip", "http://localhost:8889/whip/livestream", "--whip-token=t",
                      "--window-exe", "game.exe"},
                     args});
  }
  {
    // --whip needs no token; whip_token stays nullopt.
    auto args = record("game.exe");
    args.whip = "http://localhost:8889/whip/livestream";
    cases.push_back(
        {"RecordWhipAlone",
         {"record", "--window-exe", "game.exe", "--whip", "http://localhost:8889/whip/livestream"},
         args});
  }
  {
    auto args = record("x");
    // After "--" a word starting with a dash is taken as PATH, not as an option.
    args.path = "-dash.mp4";
    cases.push_back(
        {"RecordPathAfterDoubleDash", {"record", "--window-exe", "x", "--", "-dash.mp4"}, args});
  }
  {
    // A quote and a backslash pass through literally, and a duration of 0 is accepted.
    auto args = record("a\"b\\c");
    args.seconds = 0;
    cases.push_back({"RecordQuoteAndBackslashInExe",
                     {"record", "--window-exe", "a\"b\\c", "--seconds", "0"},
                     args});
  }
  cases.push_back({"ListWindows", {"list-windows"}, ListWindows{}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedCommandLine, ::testing::ValuesIn(accepted_cases()),
                         [](const auto& info) { return info.param.name; });

struct UsageErrorCase {
  std::string name;
  std::vector<std::string> args;
};

class UsageError : public ::testing::TestWithParam<UsageErrorCase> {};

TEST_P(UsageError, EndsWithCode2AndAMessageOnStandardErrorOnly) {
  auto parsed = parse(GetParam().args);
  ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
  const auto& exit = std::get<CliExit>(parsed);
  EXPECT_EQ(exit.code, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_THAT(exit.err, HasSubstr("error: "));
}

// Every row must fail as a usage error. The rows cover unknown input, missing or repeated options,
// numbers outside their type or in a form parse_decimal rejects (sign, "0x", empty), invalid
// UTF-8, forbidden or incomplete --stream/--key/--whip combinations, and extra positionals.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageError,
    ::testing::Values(
        UsageErrorCase{"UnknownSubcommand", {"bogus"}},
        UsageErrorCase{"OnlyAnUnknownOption", {"--bogus"}},
        UsageErrorCase{"TwoSubcommands", {"list-windows", "serve", "--pipe-name", "p"}},
        UsageErrorCase{"ServeWithoutPipeName", {"serve"}},
        UsageErrorCase{"ServePipeNameWithoutValue", {"serve", "--pipe-name"}},
        UsageErrorCase{"ServeUnknownOption", {"serve", "--pipe-name", "p", "--bogus", "1"}},
        UsageErrorCase{"ServeNegativeIdleTimeout",
                       {"serve", "--pipe-name", "p", "--idle-timeout-secs=-1"}},
        UsageErrorCase{"ServeNegativeIdleTimeoutAsNextArgument",
                       {"serve", "--pipe-name", "p", "--idle-timeout-secs", "-1"}},
        UsageErrorCase{"ServeParentPidPast32Bits",
                       {"serve", "--pipe-name", "p", "--parent-pid", "4294967296"}},
        UsageErrorCase{
            "ServeIdleTimeoutPast64Bits",
            {"serve", "--pipe-name", "p", "--idle-timeout-secs", "18446744073709551616"}},
        UsageErrorCase{"ServeParentPidInHex",
                       {"serve", "--pipe-name", "p", "--parent-pid", "0x10"}},
        UsageErrorCase{"ServeParentPidWithPlusSign",
                       {"serve", "--pipe-name", "p", "--parent-pid", "+5"}},
        UsageErrorCase{"ServeParentPidEmpty", {"serve", "--pipe-name", "p", "--parent-pid="}},
        UsageErrorCase{"ServeOptionGivenTwice", {"serve", "--pipe-name", "p", "--pipe-name", "q"}},
        UsageErrorCase{"ServePipeNameNotUtf8", {"serve", "--pipe-name", "\xc3\x28"}},
        UsageErrorCase{"ServeVersionFlagExistsOnlyAtTheRoot", {"serve", "--pipe-name", "p", "-V"}},
        UsageErrorCase{"ServeShortOptionForm", {"serve", "-p", "x"}},
        UsageErrorCase{"ServeTakesNoPositional", {"serve", "--pipe-name", "p", "extra"}},
        UsageErrorCase{"RecordWithoutWindowExe", {"record"}},
        UsageErrorCase{
            "RecordPathWithWhip",
            {"record", "out.mp4", "--window-exe", "x", "--whip", "http://h/whip/livestream"}},
        UsageErrorCase{
            "RecordPathWithStream",
            {"record", "out.mp4", "--window-exe", "x", "--stream", "rtmp://h/a", "--key", "k"}},
        UsageErrorCase{"RecordStreamWithoutKey",
                       {"record", "--window-exe", "x", "--stream", "rtmp://h/a"}},
        UsageErrorCase{"RecordKeyWithoutStream", {"record", "--window-exe", "x", "--key", "k"}},
        UsageErrorCase{"RecordWhipTokenWithoutWhip",
                       {"record", "--window-exe", "x", "--whip-token", "t"}},
        UsageErrorCase{"RecordStreamKeyAndWhip",
                       {"record", "--window-exe", "x", "--stream", "rtmp://h/a", "--key", "k",
                        "--whip", "http://h/whip/livestream"}},
        UsageErrorCase{"RecordSecondsNotANumber",
                       {"record", "--window-exe", "x", "--seconds", "3s"}},
        UsageErrorCase{"RecordExeNotUtf8", {"record", "--window-exe", "\x80"}},
        UsageErrorCase{"RecordTwoPaths", {"record", "a.mp4", "b.mp4", "--window-exe", "x"}},
        UsageErrorCase{"ListWindowsTakesNoArguments", {"list-windows", "extra"}},
        UsageErrorCase{"HelpForAnUnknownSubcommand", {"help", "bogus"}}),
    [](const auto& info) { return info.param.name; });

// Usage errors that must say what is wrong: "--x=" and "--x ''" are one case.
TEST(CommandLine, UsageErrorsNameTheirCause) {
  // The same message must appear whether the unknown word stands alone, is followed by options, or
  // is the topic of `help`.
  const std::string unknown =
      "unrecognized subcommand 'bogus'; the subcommands are serve, record, list-windows and help";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each empty value is given both as a separate "" and with "=", including the "=" form followed
  // by another argument, which must not be taken as the value. A pipe name that is only the
  // "\\.\pipe\" prefix counts as empty.
  const Case cases[] = {
      {{"serve", "--pipe-name", ""}, "the pipe name is empty"},
      {{"serve", "--pipe-name="}, "the pipe name is empty"},
      {{"serve", "--pipe-name=", "--idle-timeout-secs", "0"}, "the pipe name is empty"},
      {{"serve", "--pipe-name", R"(\\.\pipe\)"}, "the pipe name is empty"},
      {{"serve", R"(--pipe-name=\\.\pipe\)"}, "the pipe name is empty"},
      {{"record", "--window-exe", ""}, "the exe name is empty"},
      {{"record", "--window-exe="}, "the exe name is empty"},
      {{"record", "--window-exe=", "clip.mp4"}, "the exe name is empty"},
      {{"record", "clip.mp4", "--window-exe="}, "the exe name is empty"},
      {{"bogus"}, unknown},
      {{"bogus", "--pipe-name", "p"}, unknown},
      {{"help", "bogus"}, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, HasSubstr(c.message));
    // CLI11's generic complaint about a missing subcommand must never reach the user; parse
    // replaces it with the unknown-subcommand message.
    EXPECT_THAT(exit.err, Not(HasSubstr("A subcommand is required")));
  }
}

TEST(CommandLine, NoArgumentsAtAllWritesTheRootHelpToStandardErrorWithCode2) {
  // The program name is passed directly here, so the list has size 1 and takes the no-argument
  // branch.
  auto exit = std::get<CliExit>(parse_cli({"tolvar-recorder"}));
  EXPECT_EQ(exit.code, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_THAT(exit.err, HasSubstr("Tolvar's GPL-isolated headless OBS recorder"));
  EXPECT_THAT(exit.err, HasSubstr("list-windows"));
}

TEST(CommandLine, VersionFlagsPrintTheVersionLineOnStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    auto exit = std::get<CliExit>(parse({flag}));
    EXPECT_EQ(exit.code, 0);
    // Exact match: program name, version and one trailing newline, nothing more.
    EXPECT_EQ(exit.out, "tolvar-recorder 0.2.1\n");
    EXPECT_EQ(exit.err, "");
  }
}

TEST(CommandLine, RootHelpListsTheSubcommandsWithTheirShortHelpInOrder) {
  // `-h`, `--help` and a bare `help` must all produce the same root help on standard output.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"help"}}) {
    auto exit = std::get<CliExit>(parse(args));
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.err, "");
    const auto& out = exit.out;
    EXPECT_THAT(out, HasSubstr("Tolvar's GPL-isolated headless OBS recorder"));
    auto serve =
        out.find("Serve the recorder IPC endpoint (spawn contract, design/capture.md/§7.2)");
    auto record = out.find("Record without a client for a fixed duration (dev utility)");
    auto list = out.find("List capturable top-level windows (Windows only)");
    ASSERT_NE(serve, std::string::npos) << out;
    ASSERT_NE(record, std::string::npos) << out;
    ASSERT_NE(list, std::string::npos) << out;
    // The subcommands must be listed in registration order, each with its short help.
    EXPECT_LT(serve, record);
    EXPECT_LT(record, list);
    // The serve long text must not leak into the root help.
    EXPECT_THAT(out, Not(HasSubstr("Blocks reading the session token")));
  }
}

TEST(CommandLine, ServeShortHelpOmitsTheLongTextAndLongHelpHasIt) {
  const std::string long_text =
      "Serve the recorder IPC endpoint (spawn contract, design/capture.md/§7.2).\n\nBlocks "
      "reading the session token as the first line of stdin before anything else; clients must "
      "then Authenticate with that token as their first message or the connection is closed "
      "without a reply.";
  auto short_help = std::get<CliExit>(parse({"serve", "-h"}));
  EXPECT_EQ(short_help.code, 0);
  // `-h` gives the short serve help, without the long text.
  EXPECT_THAT(short_help.out, Not(HasSubstr("Blocks reading")));
  EXPECT_THAT(
      short_help.out,
      HasSubstr("Serve the recorder IPC endpoint (spawn contract, design/capture.md/§7.2)"));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"serve", "--help"}, {"help", "serve"}}) {
    auto long_help = std::get<CliExit>(parse(args));
    EXPECT_EQ(long_help.code, 0);
    EXPECT_THAT(long_help.out, HasSubstr(long_text));
  }
}

TEST(CommandLine, HelpWinsOverMissingRequiredOptions) {
  // record requires --window-exe, yet `-h` still ends with code 0 and no error, because help is
  // raised before required options are checked.
  auto exit = std::get<CliExit>(parse({"record", "-h"}));
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(exit.err, "");
}

TEST(CommandLine, SubcommandHelpShowsEveryOptionWithItsValueNameDefaultAndText) {
  struct Expected {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  };
  // Each row lists texts that must appear in the help: option names, value names, defaults such as
  // "30" and "10", and each option's description. The --whip description is checked only in the
  // parts before and after the host in its example URL.
  const std::vector<Expected> table = {
      {{"serve", "-h"},
       {"--pipe-name", "PIPE",
        "Per-launch named-pipe endpoint chosen by the supervisor (e.g. "
        "\\\\.\\pipe\\tolvar-rec-<128-bit-hex>)",
        "--parent-pid", "PID",
        "Supervisor process id; the recorder exits cleanly when that process dies "
        "(design/capture.md — a headless OBS process must never outlive the app that can talk "
        "to it)",
        "--idle-timeout-secs", "SECONDS", "30",
        "Exit when no client has been connected for this many seconds (0 disables the idle exit "
        "— dev only; see --parent-pid)",
        "--log-dir", "DIR",
        "Directory for rolling JSON log files. Falls back to $TOLVAR_RECORDER_LOG_DIR, then <exe "
        "dir>/logs",
        "--module-config-dir", "Directory for libobs module configuration (created if absent)"}},
      {{"record", "--help"},
       {"Record without a client for a fixed duration (dev utility)",
        "PATH",
        "monitor-capture.mp4",
        "Output file path",
        "--window-exe",
        "EXE",
        "Exe basename of the window to capture (see `list-windows`)",
        "--seconds",
        "10",
        "Recording duration in seconds",
        "--stream",
        "URL",
        "Stream to an RTMP/RTMPS endpoint instead of writing a file",
        "--key",
        "KEY",
        "Stream key for --stream",
        "--whip",
        "Publish to a WHIP (WebRTC) endpoint instead of writing a file, e.g. http://",
        "/whip/livestream (watch at /watch/livestream)",
        "--whip-token",
        "TOKEN",
        "Bearer token for --whip"}},
      {{"list-windows", "--help"}, {"List capturable top-level windows (Windows only)"}},
  };
  for (const auto& row : table) {
    auto exit = std::get<CliExit>(parse(row.args));
    EXPECT_EQ(exit.code, 0);
    for (const auto& text : row.texts) EXPECT_THAT(exit.out, HasSubstr(text)) << row.args[0];
  }
}

}  // namespace
}  // namespace recorder
