// The name a file output's muxer is given for the recording's file: one that libobs's muxer
// command line passes on unchanged, whatever bytes the file's own name holds.
//
// libobs 29 starts the muxer with popen: `sh -c` reads the path inside double quotes, so `$`,
// backticks, `"` and `\` in it would be expanded, run or dropped (measured: `$(touch x)` in a
// path ran). The muxer is given instead a link in a private folder of ours (0700) that points
// at the file's absolute path, under a name that is the same for every file. The muxer
// creates the file through the link, so the file has exactly its own name from the first byte
// and stays where it belongs if the recorder dies.
//
// Before it starts the muxer, libobs opens (creating, truncating) and removes the very path it
// was given, in process. So libobs gets the link's name written with `\$` where the link has
// `$`: the shell turns the one into the other for the muxer, while libobs's own open and
// removal land on the backslashed name, a plain file of libobs's in the same private folder,
// and never on the link or the recording's file.
//
// A recorder killed while it records (SIGKILL) leaves its folder. Each live recorder holds a
// lock (flock) on its folder for as long as it uses it, so the next recorder to start can tell
// what was left from what another recorder beside it (another supervisor's) still uses. A
// folder is made and locked under another name and gets its `tolvar-muxer-` name only once
// locked, so that a recorder starting meanwhile never finds a live one unlocked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/error_chain.h"
#include "support/exit_cleanup.h"
#include "support/unique_fd.h"

namespace recorder::platform {

// The private folder and its link, removed when dropped; the folder's lock is held as long.
// Move-only; any thread.
class MuxerPath {
 public:
  // Makes the folder and the link to `file` (made absolute against the current folder; the
  // file itself is not touched). Fails with "failed to prepare the muxer's path" over the OS
  // error.
  static std::expected<MuxerPath, support::Error> create(const std::filesystem::path& file);

  MuxerPath(MuxerPath&& other) noexcept;
  MuxerPath& operator=(MuxerPath&& other) noexcept;
  MuxerPath(const MuxerPath&) = delete;
  MuxerPath& operator=(const MuxerPath&) = delete;
  ~MuxerPath();

  // The path to give libobs's file output (ASCII, plain to the shell but for the one `\$`).
  const std::string& output_path() const { return output_path_; }
  // The private folder: held by the muxer's command line, and so by its shell's.
  const std::string& folder() const { return folder_; }
  // The link the muxer opens, as the shell passes it on.
  std::filesystem::path link() const;

 private:
  MuxerPath(std::string folder, support::UniqueFd lock, std::string link_name,
            std::string output_path);
  void remove() noexcept;
  std::string folder_;  // empty once moved from
  // The folder opened close-on-exec and locked, so that the muxer's process does not hold it.
  support::UniqueFd lock_;
  std::string link_name_;
  std::string output_path_;
  // The same removal for a process that ends without dropping this (its display lost).
  support::ExitCleanup exit_cleanup_;
};

// Removes what recorders killed before they removed their private folders left, in the folder
// where this process makes its own (the first of $XDG_RUNTIME_DIR, $TMPDIR and /tmp that it
// may write): each `tolvar-muxer-*` folder there that is a folder (never a link), belongs to
// this user and whose lock no live recorder holds, with its contents (links removed, never
// followed). Each removal is logged (WARN) with its path. Returns the folders removed; a folder
// it cannot remove stays. Any thread; call at start-up, before the process's first recording.
std::vector<std::filesystem::path> remove_stale_muxer_folders();

// Whether the shell reads `text` inside double quotes as it stands: letters, digits and
// `/._-+,:@%=` only.
bool plain_to_the_shell(std::string_view text);

}  // namespace recorder::platform
