// The record utility: records for a fixed number of seconds without a client, capturing the
// window whose executable has a given base name, to a file, an RTMP/RTMPS endpoint or a WHIP
// endpoint. Drives the recorder controller from the main thread with blocking requests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recorder/cli.h"
#include "recorder/interruptions.h"
#include "support/error_chain.h"
#include "tolvar_transport/settings.h"

namespace recorder {

// The console form of an output target: "file:<path>", "<url> (key=***)",
// "whip:<url> (token=***)" or "whip:<url>". Never shows the key or the token.
std::string format_output_target(const tolvar_transport::OutputSettings& output);

// Window capture of "window-capture" with exe priority, cursor and client area on.
tolvar_transport::WindowSourceSettings default_window_source();

// The output target the arguments ask for: WHIP, else a stream, else a file. A relative PATH
// is joined to `current_dir` (not normalised) and its parent directory is created. The file
// format is `file_format` whatever the file's extension.
std::expected<tolvar_transport::OutputSettings, support::Error> choose_output_target(
    const RecordArgs& args, const std::filesystem::path& current_dir,
    tolvar_transport::RecordingFormat file_format);

// hybrid_mp4 when the recorder offers it, else mp4 (libobs 29 has no hybrid MP4 output).
tolvar_transport::RecordingFormat choose_file_format(
    const std::vector<tolvar_transport::RecordingFormat>& offered);

// "record: {} seconds → {} (window exe: {}, method: WGC)" with the exe in quoted debug form.
std::string record_announcement(const RecordArgs& args,
                                const tolvar_transport::OutputSettings& output);

// "recording saved to {}", "streamed to {}" or "whip published to {}".
std::string record_completion(const tolvar_transport::OutputSettings& output);

// Every field of the settings record the utility stores: window capture of `window_exe` by
// WGC, source-sized video at 120/1 fps, desktop audio at 48 kHz, automatic encoders with a
// 2 s keyframe interval and 160 kb/s audio, and `output`.
tolvar_transport::RecorderSettings record_settings(const std::string& window_exe,
                                                   tolvar_transport::OutputSettings output);

// `record` ended by a stop signal that came before its recording started: nothing was
// started and no file made.
struct RecordCancelled {
  int signal_number;  // the first stop signal's
};

// The whole utility; runs after the common start-up. A stop signal before the recording has
// started cancels it (RecordCancelled); one after ends the recording early and saves what it
// has (std::nullopt, as at the end of its time); a lost X display drains what it can and
// fails.
std::expected<std::optional<RecordCancelled>, support::Error> run_record(
    const RecordArgs& args, Interruptions& interruptions);

}  // namespace recorder
