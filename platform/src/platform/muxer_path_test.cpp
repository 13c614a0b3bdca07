// The muxer's path against a real shell, run the way libobs 29 runs its muxer: `sh -c` with
// the path inside double quotes, after libobs's own open and removal of the same path.
#include "platform/muxer_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "support/log_capture.h"

namespace recorder::platform {
namespace {

namespace fs = std::filesystem;

// Each test works in its own folder made by mkdtemp, which TearDown removes with everything in it.
class MuxerPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tolvar-muxer-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // mkdtemp writes the unique part into the buffer in place, so dir_ is taken from the string
    // after the call.
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What libobs does with the path it is given: opens it (creating, truncating) and removes
  // it, then has a shell started in `dir_` write the muxer's output to it.
  void mux_through_a_shell(const std::string& output_path, const std::string& data) {
    // This mirrors libobs: open the given path with O_CREAT and O_TRUNC, then unlink it. The open
    // creates the file with the backslashed name in the private folder, and the unlink removes it
    // again.
    const int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::unlink(output_path.c_str()), 0);
    // The cd puts anything a substitution in the path might run (such as touch marker) in dir_,
    // where the check on dir_'s entries sees it. Inside the double quotes the shell turns the
    // path's `\$` into `$`, so printf writes through the link.
    const std::string command =
        "cd " + dir_.string() + " && printf " + data + " > \"" + output_path + "\"";
    FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    // pclose returns the shell's wait status; 0 means the redirection and printf succeeded.
    ASSERT_EQ(::pclose(shell), 0) << command;
  }

  std::set<std::string> entries(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
  }

  fs::path dir_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(MuxerPathTest, TheShellWritesTheFileUnderExactlyItsNameAndRunsNothingInIt) {
  // The names hold a double quote, parameter and command substitutions, backticks, backslashes, a
  // newline, shell operators, bytes outside ASCII, a `$` in the extension, and the backslashed
  // link name itself.
  for (const std::string name :
       {"clip.mkv", "quote\"d.mkv", "$HOME.mkv", "${PATH}x.mkv", "$(touch marker).mkv",
        "`touch marker`.mkv", "back\\slash\\$x.mkv", "new\nline.mkv", "-dash;&|*?.mkv",
        "caf\xc3\xa9 \xe9.mkv", "odd.m$v", "recording\\$.mkv"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir_ / name;
    {
      auto path = MuxerPath::create(file);
      ASSERT_TRUE(path) << path.error().to_string();
      // The folder is written into output_path as it stands, so the shell must read it unchanged.
      EXPECT_TRUE(plain_to_the_shell(path->folder()));
      EXPECT_EQ(fs::read_symlink(path->link()), file);
      // owner_all is 0700, the mode mkdtemp gives the folder.
      EXPECT_EQ(fs::status(path->folder()).permissions(), fs::perms::owner_all);
      mux_through_a_shell(path->output_path(), "recorded");
      // After libobs's open and removal, only the link is left in the private folder.
      EXPECT_EQ(entries(path->folder()), std::set<std::string>{path->link().filename()});
      // dir_ still holds only the recording's file: no marker file and no file under a mangled
      // name.
      EXPECT_EQ(entries(dir_), std::set<std::string>{name});
      EXPECT_EQ(read_all(file), "recorded");
    }
    // Dropped: the folder and its link are gone, the file stays.
    EXPECT_EQ(entries(dir_), std::set<std::string>{name});
    fs::remove(file);
  }
}

TEST_F(MuxerPathTest, KeepsAnExtensionTheMuxerCanReadAndLeavesTheFolderClean) {
  struct Case {
    const char* name;
    const char* link_name;
  };
  // Cases: a lowercase and an uppercase extension are both kept; a `$`, a byte outside ASCII or no
  // extension at all leave the bare name "recording$".
  for (const auto& c : {Case{"a.mkv", "recording$.mkv"}, Case{"a.MP4", "recording$.MP4"},
                        Case{"a.m$v", "recording$"}, Case{"no-extension", "recording$"},
                        Case{"a.\xe9", "recording$"}}) {
    auto path = MuxerPath::create(dir_ / c.name);
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(path->link().filename(), c.link_name) << c.name;
    const std::string folder = path->folder();
    { auto gone = std::move(*path); }
    EXPECT_FALSE(fs::exists(folder)) << c.name;
  }
}

TEST_F(MuxerPathTest, ARelativePathPointsAtTheFileInTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto path = MuxerPath::create("sub/clip.mkv");
  // The current folder is restored before any assertion, so a failing ASSERT cannot leave the
  // process in dir_.
  fs::current_path(before);
  ASSERT_TRUE(path) << path.error().to_string();
  // create made the relative path absolute against dir_, which was the current folder at that
  // moment.
  EXPECT_EQ(fs::read_symlink(path->link()), dir_ / "sub/clip.mkv");
}

TEST_F(MuxerPathTest, AFolderVariableTheShellWouldReadIsPassedOver) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  // `$(x)` fails plain_to_the_shell, so the folder search skips this variable and falls back to
  // TMPDIR or /tmp.
  const fs::path odd = dir_ / "run$(x)";
  fs::create_directory(odd);
  ::setenv("XDG_RUNTIME_DIR", odd.c_str(), 1);
  auto path = MuxerPath::create(dir_ / "clip.mkv");
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(path) << path.error().to_string();
  // The text before the last '/' of output_path is the private folder, and it must read plainly to
  // the shell.
  EXPECT_TRUE(plain_to_the_shell(path->output_path().substr(0, path->output_path().rfind('/'))));
  EXPECT_TRUE(entries(odd).empty());
}

// XDG_RUNTIME_DIR set to `value` for the guard's lifetime.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const fs::path& value) {
    // saved_ stays empty when the variable was unset, so the destructor unsets it again instead of
    // setting it to an empty string.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;
  ~RuntimeFolder() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// What a recorder killed while it recorded left: its folder with the link to the recording
// and the file libobs made there.
void leave_a_killed_recorders_folder(const fs::path& folder, const fs::path& recording) {
  // The folder is built whole, in the 0700 mode mkdtemp gives, with the link and libobs's
  // backslashed file, but no process holds its lock.
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  fs::create_symlink(recording, folder / "recording$.mkv");
  std::ofstream(folder / "recording\\$.mkv") << "libobs's";
}

// Each case's entry is built in the runtime folder next to a live recorder's folder, then the
// sweep runs. Only the three unlocked, real tolvar-muxer folders may go. The return value and the
// WARN logs must name exactly those, the live link must stay, and nothing may be followed into
// outside.
TEST_F(MuxerPathTest, TheNextStartRemovesOnlyFoldersThatKilledRecordersLeft) {
  const fs::path runtime = dir_ / "runtime";
  fs::create_directory(runtime);
  const RuntimeFolder runtime_folder(runtime);
  // Outside the runtime folder: what links there point at, which must stay whole.
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "recording.mkv") << "recorded";
  struct Case {
    const char* what;
    const char* name;
    void (*leave)(const fs::path& at, const fs::path& outside);
    bool removed;
  };
  const Case cases[] = {
      {"a killed recorder's folder", "tolvar-muxer-killed",
       [](const fs::path& at, const fs::path& out) {
         leave_a_killed_recorders_folder(at, out / "recording.mkv");
       },
       true},
      {"an empty one (killed before its link)", "tolvar-muxer-empty",
       [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, true},
      {"one holding a folder with a link to a folder outside", "tolvar-muxer-nested",
       [](const fs::path& at, const fs::path& out) {
         fs::create_directories(at / "inner");
         // A link to a folder, nested one level down, must itself be unlinked; nothing it points
         // at may be removed.
         fs::create_directory_symlink(out, at / "inner" / "outside");
       },
       true},
      {"a link named like one, to a folder outside", "tolvar-muxer-link",
       [](const fs::path& at, const fs::path& out) { fs::create_directory_symlink(out, at); },
       false},
      {"a file named like one", "tolvar-muxer-file",
       [](const fs::path& at, const fs::path&) { std::ofstream(at) << "not a folder"; }, false},
      {"a folder of another name", "other-folder",
       [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, false},
  };
  for (const Case& c : cases) c.leave(runtime / c.name, outside);
  // Only root can hand a folder to another user, so this case exists only then.
  if (::geteuid() == 0) {
    // Another user's, which only they may remove.
    fs::create_directory(runtime / "tolvar-muxer-others");
    ASSERT_EQ(::chown((runtime / "tolvar-muxer-others").c_str(), 65534, 65534), 0);
  }
  // A live recorder's, beside them.
  auto live = MuxerPath::create(outside / "live.mkv");
  ASSERT_TRUE(live) << live.error().to_string();
  // The live folder must sit in runtime, where the sweep looks, so that only its lock keeps it.
  ASSERT_EQ(fs::path(live->folder()).parent_path(), runtime);

  support::ScopedLogCapture log;
  const auto removed = remove_stale_muxer_folders();

  std::set<std::string> expected_removed;
  for (const Case& c : cases) {
    // symlink_status tests whether the entry itself exists, so a link case counts as present even
    // when its target is gone.
    EXPECT_EQ(!fs::exists(fs::symlink_status(runtime / c.name)), c.removed) << c.what;
    if (c.removed) expected_removed.insert((runtime / c.name).string());
  }
  std::set<std::string> said_removed;
  for (const auto& path : removed) said_removed.insert(path.string());
  EXPECT_EQ(said_removed, expected_removed);
  std::set<std::string> warned;
  for (const auto& event :
       log->with_message("removed a private muxer folder that no recorder uses")) {
    EXPECT_EQ(event.level, support::Level::Warn);
    // The first field of the logged event is the removed folder's path.
    warned.insert(support::field_text(event.fields.at(0).value));
  }
  EXPECT_EQ(warned, expected_removed);
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(runtime / "tolvar-muxer-others"));
  }
  EXPECT_EQ(fs::read_symlink(live->link()), outside / "live.mkv");
  // outside still holds only its one file, with its content, so no removal followed a link into
  // it.
  EXPECT_EQ(entries(outside), (std::set<std::string>{"recording.mkv"}));
  EXPECT_EQ(read_all(outside / "recording.mkv"), "recorded");
}

// One recorder process after another, as several supervisors start theirs at once: each start
// sweeps the folder, makes its own private folder, leaves one as a killed recorder would, and
// sweeps again beside the others. What each did goes to a report of its own: "live", "stale",
// "warned" (a removal it logged) and "lost" (its live folder gone or replaced).
void start_recorders_in_turn(const fs::path& runtime, const fs::path& report, int rounds) {
  // The report gets one line per event, written as a word then a path, which the test parses.
  std::ofstream out(report);
  const auto sweep = [&out] {
    support::ScopedLogCapture log;
    remove_stale_muxer_folders();
    for (const auto& event :
         log->with_message("removed a private muxer folder that no recorder uses")) {
      out << "warned " << support::field_text(event.fields.at(0).value) << '\n';
    }
  };
  for (int round = 0; round < rounds; ++round) {
    sweep();
    auto path = MuxerPath::create(runtime / "clip.mkv");
    if (!path) {
      out << "failed " << path.error().to_string() << '\n';
      continue;
    }
    struct stat made {};
    ::stat(path->folder().c_str(), &made);
    out << "live " << path->folder() << '\n';
    // Made whole under a name no sweep takes, as a killed recorder leaves it.
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(round);
    const fs::path stale = runtime / ("tolvar-muxer-stale-" + id);
    leave_a_killed_recorders_folder(runtime / ("killed-" + id), runtime / "clip.mkv");
    // The folder is built under a killed- name the sweep ignores and only then renamed, so a sweep
    // never finds it half made.
    fs::rename(runtime / ("killed-" + id), stale);
    out << "stale " << stale.string() << '\n';
    sweep();
    struct stat now {};
    std::error_code ec;
    // Comparing inodes catches a folder that was removed and then made again under the same name.
    if (::stat(path->folder().c_str(), &now) != 0 || now.st_ino != made.st_ino ||
        fs::read_symlink(path->link(), ec) != runtime / "clip.mkv") {
      out << "lost " << path->folder() << '\n';
    }
  }
}

// With 3 processes of 300 rounds, the test expects 900 distinct live paths, and with 8 of 150 it
// expects 1200. No failures and no lost folders are allowed, and no warning may name a live
// folder.
TEST_F(MuxerPathTest, RecordersStartingTogetherSweepOnlyWhatKilledRecordersLeft) {
  struct Case {
    const char* name;
    int processes;
    int rounds;
  };
  for (const Case& c : {Case{"three recorders starting at once", 3, 300},
                        Case{"eight recorders, each start beside the others' sweeps", 8, 150}}) {
    SCOPED_TRACE(c.name);
    const fs::path runtime = dir_ / ("runtime-" + std::to_string(c.processes));
    fs::create_directory(runtime);
    const RuntimeFolder runtime_folder(runtime);
    // Every process waits for the end of this pipe, so that they all start together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < c.processes; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(gate[1]);
        char byte;
        // read returns 0 only once every write end of the gate is closed. Each child closes its
        // own copy, and the parent closes its copy after forking them all, so all children start
        // together.
        while (::read(gate[0], &byte, 1) > 0) {
        }
        try {
          start_recorders_in_turn(runtime, dir_ / ("report-" + std::to_string(i)), c.rounds);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "recorder process %d: %s\n", i, e.what());
          ::_exit(1);
        }
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    std::map<std::string, std::set<std::string>> seen;
    for (int i = 0; i < c.processes; ++i) {
      std::istringstream report(read_all(dir_ / ("report-" + std::to_string(i))));
      std::string what;
      std::string path;
      while (report >> what && std::getline(report >> std::ws, path)) seen[what].insert(path);
      fs::remove(dir_ / ("report-" + std::to_string(i)));
    }
    EXPECT_EQ(seen["live"].size(), static_cast<std::size_t>(c.processes * c.rounds));
    EXPECT_EQ(seen["failed"], std::set<std::string>{});
    EXPECT_EQ(seen["lost"], std::set<std::string>{});
    std::set<std::string> warned_of_live;
    for (const std::string& path : seen["warned"]) {
      if (seen["live"].contains(path)) warned_of_live.insert(path);
    }
    EXPECT_EQ(warned_of_live, std::set<std::string>{}) << "a live recorder's folder was swept";
    // Every folder the sweeps took was one left for them, and the last start takes the rest.
    std::set<std::string> warned_of_other;
    // Subtracting the stale folders from the warned ones must leave nothing: every folder a sweep
    // removed was one built to be swept.
    std::set_difference(seen["warned"].begin(), seen["warned"].end(), seen["stale"].begin(),
                        seen["stale"].end(), std::inserter(warned_of_other, warned_of_other.end()));
    EXPECT_EQ(warned_of_other, std::set<std::string>{});
    // Once every child has exited, no lock is held anymore. The last sweep takes the stale folders
    // still left, and each live folder was already dropped in its own round.
    remove_stale_muxer_folders();
    EXPECT_EQ(entries(runtime), std::set<std::string>{});
  }
}

TEST_F(MuxerPathTest, AFolderStaysLockedWhileItsOwnerLivesAndGoesWithItsOwner) {
  const fs::path runtime = dir_ / "runtime";
  fs::create_directory(runtime);
  const RuntimeFolder runtime_folder(runtime);
  std::string folder;
  {
    auto path = MuxerPath::create(dir_ / "clip.mkv");
    ASSERT_TRUE(path) << path.error().to_string();
    folder = path->folder();
    // Moved, the folder keeps its lock.
    auto moved = std::move(*path);
    // The moved object still holds the lock, so the sweep removes nothing.
    EXPECT_TRUE(remove_stale_muxer_folders().empty());
    EXPECT_TRUE(fs::exists(folder));
    // The muxer's process, started through a shell, holds no lock of it once it runs.
    const std::string command = "exec 9<\"" + folder + "\" && flock -n 9";
    EXPECT_NE(std::system(command.c_str()), 0) << "the folder was not locked";
    // ls runs under popen's shell and lists its own descriptors. A count of 0 means the
    // close-on-exec lock descriptor reached neither that shell nor ls.
    FILE* shell = ::popen(("ls -l /proc/self/fd | grep -c " + folder).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char count[16] = {};
    ASSERT_NE(std::fgets(count, sizeof count, shell), nullptr);
    ::pclose(shell);
    EXPECT_EQ(std::string(count), "0\n");
  }
  // Dropping the moved object removed the folder, so runtime is left empty.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(entries(runtime).empty());
}

}  // namespace
}  // namespace recorder::platform
