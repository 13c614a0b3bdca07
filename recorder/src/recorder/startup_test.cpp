/*
 * Tests the start-up helpers through the overloads that take the environment value and the
 * executable's path as arguments, so no real environment or process path is read. Table-driven
 * cases cover the log directory's order of precedence, the fixed logging values, creation of the
 * module-configuration directory inside a fresh temporary directory, and session-token reading
 * from a temporary stream. For token reads, each case also checks the bytes left unread. Errors
 * are compared by their rendered text or by their chain of causes.
 */
#include "recorder/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace recorder {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Its parent, /opt/tolvar/bin, gives the default "/opt/tolvar/bin/logs". Where a path is given to
// resolve_module_config_dir, this value is never consulted.
const std::expected<fs::path, support::Error> kExe = fs::path("/opt/tolvar/bin/tolvar-recorder");

// resolve_log_dir looks only at log_dir; the pipe name just fills the required argument.
ServeArgs serve_with_log_dir(std::optional<fs::path> log_dir) {
  ServeArgs args;
  args.pipe_name = "p";
  args.log_dir = std::move(log_dir);
  return args;
}

TEST(ResolveLogDir, OptionThenEnvironmentThenExeDirectory) {
  struct Case {
    std::string name;
    CliCommand command;
    std::optional<std::string> env;
    fs::path expected;
  };
  RecordArgs record;
  record.window_exe = "x";
  // Only the variable's presence is checked, so "" yields the empty path instead of falling back
  // to the executable's directory. A serve option wins even when the variable is set.
  const std::vector<Case> table = {
      {"serve option wins over the variable", serve_with_log_dir("opt/logs"), "/env/logs",
       "opt/logs"},
      {"serve without option takes the variable", serve_with_log_dir(std::nullopt), "/env/logs",
       "/env/logs"},
      {"an empty variable counts as set", serve_with_log_dir(std::nullopt), "", ""},
      {"record reads the variable", record, "rel", "rel"},
      {"list-windows reads the variable", ListWindows{}, "/env/logs", "/env/logs"},
      {"nothing set: beside the executable", ListWindows{}, std::nullopt, "/opt/tolvar/bin/logs"},
  };
  for (const auto& row : table) {
    auto resolution = resolve_log_dir(row.command, row.env, kExe);
    EXPECT_EQ(resolution.log_dir, std::optional<fs::path>(row.expected)) << row.name;
    EXPECT_FALSE(resolution.failure) << row.name;
  }
}

TEST(ResolveLogDir, UnknownExecutablePathLeavesNoDirectoryAndTheFailure) {
  auto resolution =
      resolve_log_dir(ListWindows{}, std::nullopt, std::unexpected(support::Error::os(ENOENT)));
  EXPECT_FALSE(resolution.log_dir);
  ASSERT_TRUE(resolution.failure);
  // exe_dir wraps the OS error with its context, and to_string renders the outer text, a colon,
  // then the cause.
  EXPECT_EQ(resolution.failure->to_string(),
            "failed to resolve current exe path: No such file or directory (os error 2)");

  // "/" is its own parent_path, but it has no relative path, so exe_dir rejects it.
  auto rootless = resolve_log_dir(ListWindows{}, std::nullopt, fs::path("/"));
  EXPECT_FALSE(rootless.log_dir);
  ASSERT_TRUE(rootless.failure);
  EXPECT_EQ(rootless.failure->to_string(), "current exe has no parent directory");
}

TEST(LogConfig, CarriesTheResolvedDirectoryAndTheFixedValues) {
  auto config = log_config({fs::path("d"), std::nullopt});
  EXPECT_EQ(config.log_dir, std::optional<fs::path>("d"));
  EXPECT_EQ(config.app_name, "tolvar-recorder");
  EXPECT_EQ(config.max_log_files, 7u);
  EXPECT_EQ(config.default_directives, "info,libobs=warn");
  EXPECT_FALSE(config.stderr_off);
  // A failed resolution passes its empty log_dir through; the failure itself is not part of the
  // config.
  EXPECT_FALSE(log_config({std::nullopt, support::Error::msg("x")}).log_dir);
}

class TempDir : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X's in the buffer and creates the directory; an ASSERT failure here
  // skips the test body.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvar-startup-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Removes everything the tests created beneath the directory, obs-config included.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using ModuleConfigDir = TempDir;

TEST_F(ModuleConfigDir, GivenPathIsCreatedWithItsParentsAndReturnedUnchanged) {
  auto given = dir_ / "a" / "b";
  auto result = resolve_module_config_dir(given, kExe);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, given);
  EXPECT_TRUE(fs::is_directory(given));
  // An existing directory is fine.
  EXPECT_TRUE(resolve_module_config_dir(given, kExe));
}

TEST_F(ModuleConfigDir, DefaultIsObsConfigBesideTheExecutable) {
  // The executable sits in dir_, so its parent is dir_ and the default becomes dir_/obs-config.
  auto result = resolve_module_config_dir(std::nullopt, dir_ / "tolvar-recorder");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, dir_ / "obs-config");
  EXPECT_TRUE(fs::is_directory(dir_ / "obs-config"));
}

TEST_F(ModuleConfigDir, CreationFailureNamesThePathOverTheCause) {
  // A regular file where a parent directory must be makes create_directories fail on "cfg".
  std::ofstream(dir_ / "file") << "x";
  auto result = resolve_module_config_dir(dir_ / "file" / "cfg", kExe);
  ASSERT_FALSE(result);
  auto causes = result.error().causes();
  // Exactly two causes: the "failed to create" context first, then the OS error.
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0], "failed to create " + (dir_ / "file" / "cfg").string());
  EXPECT_THAT(causes[1], HasSubstr("(os error 20)"));
}

TEST_F(ModuleConfigDir, ExecutablePathFailuresAreFatalWithoutAGivenPath) {
  auto result =
      resolve_module_config_dir(std::nullopt, std::unexpected(support::Error::os(EACCES)));
  ASSERT_FALSE(result);
  // text() is only the outermost message, so the EACCES cause underneath is not compared.
  EXPECT_EQ(result.error().text(), "failed to resolve current exe path");
}

// A stream holding `bytes`, read from the start.
struct Input {
  // A real FILE* lets getc-based reading run unchanged; rewind puts the position back at the start
  // after the write.
  explicit Input(const std::string& bytes) : file(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
  }
  ~Input() { std::fclose(file); }
  // Collects whatever read_session_token left behind, which proves it stopped right after the
  // first line feed.
  std::string rest() {
    std::string out;
    for (int c; (c = std::getc(file)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }
  std::FILE* file;
};

TEST(ReadSessionToken, TakesTheFirstLineWithoutItsLineEndingsAndNothingElse) {
  struct Case {
    std::string input;
    std::string token;
    std::string left_unread;
  };
  // In "secret\n\rmore\n" the read ends at the first line feed, so "\rmore\n" stays unread. In
  // "a\rb\n" only trailing line endings go, and the inner carriage return is kept, as are the
  // spaces and tabs.
  const std::vector<Case> table = {
      {"secret\n", "secret", ""},
      {"secret\r\n", "secret", ""},
      {"secret\r\r\r\n", "secret", ""},
      {"secret\n\rmore\n", "secret", "\rmore\n"},
      {"secret", "secret", ""},  // input closed right after the token
      {" \tsp ace\t \n", " \tsp ace\t ", ""},
      {"a\rb\n", "a\rb", ""},
      {"tök€n\n", "tök€n", ""},
  };
  for (const auto& row : table) {
    Input in(row.input);
    auto token = read_session_token(in.file);
    ASSERT_TRUE(token) << row.input << ": " << token.error().to_string();
    EXPECT_EQ(*token, row.token);
    EXPECT_EQ(in.rest(), row.left_unread);
  }
}

TEST(ReadSessionToken, ClosedEmptyAndInvalidInputsAreTheirOwnErrors) {
  struct Case {
    std::string input;
    std::string error;
  };
  // "\r" has no line feed, so it is read to EOF and then trimmed to nothing. The invalid bytes
  // fail the UTF-8 check before any trimming, under kTokenReadFailed's context.
  const std::vector<Case> table = {
      {"",
       "stdin closed before a session token arrived; the supervisor must write the token as "
       "the first line of the recorder's stdin"},
      {"\n", "the session token on stdin is empty"},
      {"\r\r\n", "the session token on stdin is empty"},
      {"\r", "the session token on stdin is empty"},
      {"\xff\xfe\n",
       "failed to read the session token from stdin: stream did not contain valid UTF-8"},
  };
  for (const auto& row : table) {
    Input in(row.input);
    auto token = read_session_token(in.file);
    ASSERT_FALSE(token) << row.input;
    EXPECT_EQ(token.error().to_string(), row.error);
  }
}

}  // namespace
}  // namespace recorder
