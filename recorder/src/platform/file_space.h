// Whether a file that another process is writing can still grow: the check behind ending a
// file recording whose file system has filled up.
//
// libobs 29's file output does not notice a full disk: its muxer process (obs-ffmpeg-mux)
// fails its writes while libobs goes on feeding it and counts the output active (measured
// with a 64 KiB tmpfs: the file stayed at 64 KiB for minutes, no signal, no last error, and
// a requested stop still reported success). So the recorder asks the kernel itself.
#pragma once

#include <filesystem>

namespace recorder::platform {

// True when the file system holding `file` refuses this process one more block: a block is
// written into an unnamed temporary file in `file`'s folder (O_TMPFILE, freed by the kernel
// on close) and the write fails with ENOSPC or EDQUOT. The muxer runs as this process's
// user, so the root-reserved blocks and the quota that apply to it apply here too (which a
// free-space figure from statvfs would not tell). Anything the check cannot judge (a folder
// that is gone, a file system without O_TMPFILE) is false: it must never end a recording on
// a guess. Any thread; blocks for one small write.
bool file_system_full(const std::filesystem::path& file);

}  // namespace recorder::platform
