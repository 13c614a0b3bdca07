// Whether a file that another process is writing can still grow: the check behind ending a
// file recording whose file system has filled up.
//
// libobs 29's file output does not notice a full disk: its muxer process (obs-ffmpeg-mux)
// fails its writes while libobs goes on feeding it and counts the output active (measured
// with a 64 KiB tmpfs: the file stayed at 64 KiB for minutes, no signal, no last error, and
// a requested stop still reported success). So the recorder asks the kernel itself.
#pragma once

#include <expected>
#include <filesystem>

#include "support/error_chain.h"

namespace recorder::platform {

// True when the file system holding `file` refuses this process one more block: a block is
// written into an unnamed temporary file in `file`'s folder (O_TMPFILE, freed by the kernel
// on close) and the write fails with ENOSPC or EDQUOT. The muxer runs as this process's
// user, so the root-reserved blocks and the quota that apply to it apply here too (which a
// free-space figure from statvfs would not tell). Anything the check cannot judge (a folder
// that is gone, a file system without O_TMPFILE) is false: it must never end a recording on
// a guess. Any thread; blocks for one small write.
bool file_system_full(const std::filesystem::path& file);

// Whether `file` can be written before a recording starts, judged without touching it: a
// file of the check's own, uniquely named, is created (O_EXCL, never following a link) in
// the folder where writing `file` creates it (its own, or that of the file a chain of links
// at it ends in) and removed again; an existing `file` must not be a folder and must be
// writable for this process (access(2), which opens nothing). Neither `file` nor what a link
// at it points to is ever opened, created, truncated or removed. Fails with the OS error of
// the step that failed. Any thread.
std::expected<void, support::Error> check_can_write(const std::filesystem::path& file);

// What a finished recording left at its path (links followed).
enum class FilePresence { Missing, Empty, Present };
FilePresence file_presence(const std::filesystem::path& file);

}  // namespace recorder::platform
