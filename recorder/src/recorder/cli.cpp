/*
 * Turns the process's argument list into either a command to run (serve, record or list-windows,
 * with its options) or a CliExit that ends the process with help, version or a usage error.
 * parse_cli builds a fresh Cli for each call. Cli registers every subcommand and option with
 * CLI11, and all of them write their text into one RawValues. parse first rewrites "--opt="
 * arguments with split_empty_values, then lets CLI11 parse and validate. Only after a successful
 * parse are the texts converted into ServeArgs or RecordArgs. CLI11 reports help, version and
 * parse errors as exceptions, which parse maps to exit code 0 or 2.
 */
#include "recorder/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "tolvar_logging/format.h"
#include "tolvar_transport/pipe/listener.h"

namespace recorder {
namespace {

constexpr const char* kAbout = "Tolvar's GPL-isolated headless OBS recorder";
constexpr const char* kServeHelp =
    "Serve the recorder IPC endpoint (spawn contract, design/capture.md/§7.2)";
// Shown in place of the serve description only for long help (`serve --help` or `help serve`);
// help_text swaps it in through long_help_.
constexpr const char* kServeLongHelp =
    "Serve the recorder IPC endpoint (spawn contract, design/capture.md/§7.2).\n\nBlocks reading "
    "the session token as the first line of stdin before anything else; clients must then "
    "Authenticate with that token as their first message or the connection is closed without a "
    "reply.";
constexpr const char* kRecordHelp = "Record without a client for a fixed duration (dev utility)";
constexpr const char* kListWindowsHelp = "List capturable top-level windows (Windows only)";

// Accepts exactly the texts that parse_decimal<T> accepts, so serve_args and record_args can
// dereference its result unchecked. For std::uint32_t, "4294967296" or "+5" fails with a message
// naming 4294967295 as the maximum.
template <class T>
CLI::Validator decimal_validator() {
  // CLI11 treats an empty string returned from the check as success and any other string as the
  // error message.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_decimal<T>(text)) return {};
        return fmt::format("'{}' is not a whole number from 0 to {}", text,
                           std::numeric_limits<T>::max());
      },
      "");
}

// An option given with "=" and no value ("--window-exe=") is the option with an empty value
// ("--window-exe ''"): CLI11 would instead take the next argument as its value.
std::vector<std::string> split_empty_values(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool options_ended = false;
  for (const auto& arg : args) {
    // From "--" on every argument is positional, so "--x=" after it is passed through as given.
    if (arg == "--") options_ended = true;
    // The '=' must be the only one and the last character, and at least one name character must
    // precede it. "--window-exe=" becomes "--window-exe" followed by "", while "--a=b=" and "--="
    // are left alone.
    if (!options_ended && arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=') &&
        arg.find('=') == arg.size() - 1) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

// Rejects only the empty text, with the caller's message. An argument "--window-exe=" reaches this
// check as "" after split_empty_values, and so is reported as "the exe name is empty".
CLI::Validator not_empty_validator(std::string message) {
  return CLI::Validator(
      [message = std::move(message)](std::string& text) -> std::string {
        return text.empty() ? message : std::string();
      },
      "");
}

// The endpoint's name is what follows `\\.\pipe\` (or the whole text): it must not be empty.
CLI::Validator pipe_name_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (tolvar_transport::endpoint_name(text).empty()) return "the pipe name is empty";
        return {};
      },
      "");
}

// Attached to text options only; PATH, --log-dir and --module-config-dir have no such check, so
// paths may hold any bytes.
CLI::Validator utf8_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (tolvar_logging::is_valid_utf8(text)) return {};
        return "the value is not valid UTF-8";
      },
      "");
}

// Everything the parser fills in, kept as given text until the parse has succeeded.
struct RawValues {
  std::string pipe_name;
  std::string parent_pid;
  std::string idle_timeout_secs = "30";
  std::string log_dir;
  std::string module_config_dir;

  std::string path = "monitor-capture.mp4";
  std::string window_exe;
  std::string seconds = "10";
  std::string stream;
  std::string key;
  std::string whip;
  std::string whip_token;

  std::string help_topic;
};

// Owns the CLI11 app. The App and Option pointers it stores are owned by app_ and stay valid as
// long as app_. Both help_text and parsing change app_'s state, so each parse_cli call uses a new
// Cli.
class Cli {
 public:
  Cli() : app_(kAbout, kProgramName) {
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion),
                          "Print version");
    // With a positive count CLI11 requires exactly that many subcommands, so two subcommands on
    // one line are a usage error.
    app_.require_subcommand(1);
    add_serve();
    add_record();
    list_windows_ = app_.add_subcommand("list-windows", kListWindowsHelp);
    // The optional SUBCOMMAND lands in raw_.help_topic and is acted on only after parsing, in
    // help_command.
    help_ = app_.add_subcommand("help", "Print this message or the help of the given subcommand");
    help_->add_option("SUBCOMMAND", raw_.help_topic, "The subcommand whose help to print")
        ->check(utf8_validator());
  }

  std::variant<CliCommand, CliExit> parse(const std::vector<std::string>& given) {
    // given includes the program name, so a size of 1 means no arguments. The root help then goes
    // to standard error with code 2, not standard output.
    if (given.size() <= 1) return CliExit{2, "", help_text(&app_, kProgramName, false)};
    const std::vector<std::string> args = split_empty_values(given);
    std::vector<const char*> argv;
    // The pointers borrow from args, which outlives the parse call.
    for (const auto& arg : args) argv.push_back(arg.c_str());
    try {
      app_.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
      // CallForHelp carries no hint of which flag was used, so the original arguments are scanned
      // to pick short or long help.
      return CliExit{0, selected_help(asks_for_long_help(args)), ""};
    } catch (const CLI::CallForAllHelp&) {
      return CliExit{0, selected_help(true), ""};
    } catch (const CLI::CallForVersion& version) {
      // what() holds the version text set in the constructor, and a newline is appended:
      // "tolvar-recorder 0.2.1\n".
      return CliExit{0, std::string(version.what()) + "\n", ""};
    } catch (const CLI::ParseError& error) {
      // CLI11 takes a first word that names no subcommand for a stray argument and then
      // misses the subcommand.
      if (!args[1].starts_with('-') && !subcommand_named(args[1])) {
        return unknown_subcommand(args[1]);
      }
      // args[1] exists here because the size check above returned for any list of one argument or
      // fewer.
      return usage_error(error.what());
    }
    // Reached only after a successful parse, with exactly one subcommand parsed.
    return command();
  }

 private:
  void add_serve() {
    serve_ = app_.add_subcommand("serve", kServeHelp);
    // Key for help_text: only serve has a long help text.
    long_help_[serve_] = kServeLongHelp;
    serve_
        ->add_option("--pipe-name", raw_.pipe_name,
                     "Per-launch named-pipe endpoint chosen by the supervisor (e.g. "
                     "\\\\.\\pipe\\tolvar-rec-<128-bit-hex>)")
        ->type_name("PIPE")
        ->required()
        ->check(utf8_validator())
        ->check(pipe_name_validator());
    // The Option pointer is kept so serve_args can tell whether the flag was given at all.
    parent_pid_ = serve_
                      ->add_option("--parent-pid", raw_.parent_pid,
                                   "Supervisor process id; the recorder exits cleanly when that "
                                   "process dies (design/capture.md — a headless OBS process must "
                                   "never outlive the app that can talk to it)")
                      ->type_name("PID")
                      ->check(decimal_validator<std::uint32_t>());
    serve_
        ->add_option("--idle-timeout-secs", raw_.idle_timeout_secs,
                     "Exit when no client has been connected for this many seconds (0 disables "
                     "the idle exit — dev only; see --parent-pid)")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(decimal_validator<std::uint64_t>());
    log_dir_ = serve_
                   ->add_option("--log-dir", raw_.log_dir,
                                "Directory for rolling JSON log files. Falls back to "
                                "$TOLVAR_RECORDER_LOG_DIR, then <exe dir>/logs")
                   ->type_name("DIR");
    module_config_dir_ =
        serve_
            ->add_option("--module-config-dir", raw_.module_config_dir,
                         "Directory for libobs module configuration (created if absent)")
            ->type_name("DIR");
  }

  // PATH has a default, so record's only required argument is --window-exe.
  void add_record() {
    record_ = app_.add_subcommand("record", kRecordHelp);
    auto* path = record_->add_option("PATH", raw_.path, "Output file path")
                     ->type_name("")
                     ->capture_default_str();
    record_
        ->add_option("--window-exe", raw_.window_exe,
                     "Exe basename of the window to capture (see `list-windows`)")
        ->type_name("EXE")
        ->required()
        ->check(utf8_validator())
        ->check(not_empty_validator("the exe name is empty"));
    record_->add_option("--seconds", raw_.seconds, "Recording duration in seconds")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(decimal_validator<std::uint64_t>());
    stream_ = record_
                  ->add_option("--stream", raw_.stream,
                               "Stream to an RTMP/RTMPS endpoint instead of writing a file")
                  ->type_name("URL")
                  ->check(utf8_validator());
    key_ = record_->add_option("--key", raw_.key, "Stream key for --stream")
               ->type_name("KEY")
               ->check(utf8_validator());
    whip_ = record_
                ->add_option("--whip", raw_.whip,
                             "Publish to a WHIP (WebRTC) endpoint instead of writing a file, e.g. "
                             "http://localhost:8889/whip/livestream (watch at /watch/livestream)")
                ->type_name("URL")
                ->check(utf8_validator());
    whip_token_ = record_->add_option("--whip-token", raw_.whip_token, "Bearer token for --whip")
                      ->type_name("TOKEN")
                      ->check(utf8_validator());
    // CLI11 counts only arguments actually given, so the default PATH never conflicts.
    path->excludes(stream_);
    path->excludes(whip_);
    // Together with the PATH exclusions, at most one of a file path, --stream or --whip is given.
    stream_->excludes(whip_);
    stream_->needs(key_);
    // --stream and --key need each other, while --whip-token needs --whip but --whip may stand
    // alone.
    key_->needs(stream_);
    whip_token_->needs(whip_);
  }

  // `-h` asks for the short help and `--help` for the long one; CLI11 has one flag for
  // both, so look at what was written (options end at "--").
  static bool asks_for_long_help(const std::vector<std::string>& args) {
    // Starting at 1 skips the program name; "serve -h --help" counts as long, but "--help" after
    // "--" does not.
    for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
      if (args[i] == "--help") return true;
    }
    return false;
  }

  std::string help_text(CLI::App* app, const std::string& name, bool long_form) {
    // The description is replaced and not restored.
    if (auto it = long_help_.find(app); long_form && it != long_help_.end()) {
      app->description(it->second);
    }
    return app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
  }

  // The help of the innermost subcommand that was parsed.
  std::string selected_help(bool long_form) {
    CLI::App* app = &app_;
    std::string name = kProgramName;
    // Follows the first parsed subcommand down the tree, building a name like "tolvar-recorder
    // serve" for the usage line.
    while (!app->get_subcommands().empty()) {
      app = app->get_subcommands().front();
      name += " " + app->get_name();
    }
    return help_text(app, name, long_form);
  }

  CliExit usage_error(const std::string& message) {
    // Tests look for the "error: " prefix and for nothing on standard output.
    return CliExit{2, "",
                   fmt::format("error: {}\n\nFor more information, try '--help'.\n", message)};
  }

  // Returns nullptr for any name outside the four registered subcommands.
  CLI::App* subcommand_named(const std::string& name) const {
    for (CLI::App* sub : {serve_, record_, list_windows_, help_}) {
      if (sub->get_name() == name) return sub;
    }
    return nullptr;
  }

  CliExit unknown_subcommand(const std::string& name) {
    return usage_error(fmt::format(
        "unrecognized subcommand '{}'; the subcommands are serve, record, list-windows and help",
        name));
  }

  std::variant<CliCommand, CliExit> command() {
    if (serve_->parsed()) return CliCommand{serve_args()};
    if (record_->parsed()) return CliCommand{record_args()};
    if (list_windows_->parsed()) return CliCommand{ListWindows{}};
    // Only help remains when none of the other three subcommands was parsed.
    return help_command();
  }

  std::variant<CliCommand, CliExit> help_command() {
    // A bare `help` prints the root short help on standard output with code 0, unlike the
    // no-argument case.
    if (raw_.help_topic.empty()) return CliExit{0, help_text(&app_, kProgramName, false), ""};
    if (CLI::App* sub = subcommand_named(raw_.help_topic)) {
      // A named topic always gets long help, so `help serve` matches `serve --help`.
      return CliExit{0, help_text(sub, std::string(kProgramName) + " " + sub->get_name(), true),
                     ""};
    }
    return unknown_subcommand(raw_.help_topic);
  }

  ServeArgs serve_args() const {
    ServeArgs args;
    args.pipe_name = raw_.pipe_name;
    // count() > 0 means the decimal validator already accepted the text, so the optional is
    // filled. When the flag is absent, parent_pid stays empty.
    if (parent_pid_->count() > 0) args.parent_pid = parse_decimal<std::uint32_t>(raw_.parent_pid);
    // Either the "30" default or a validated value, so the dereference always finds a number.
    args.idle_timeout_secs = *parse_decimal<std::uint64_t>(raw_.idle_timeout_secs);
    if (log_dir_->count() > 0) args.log_dir = std::filesystem::path(raw_.log_dir);
    if (module_config_dir_->count() > 0) {
      args.module_config_dir = std::filesystem::path(raw_.module_config_dir);
    }
    return args;
  }

  RecordArgs record_args() const {
    RecordArgs args;
    args.path = std::filesystem::path(raw_.path);
    args.window_exe = raw_.window_exe;
    args.seconds = *parse_decimal<std::uint64_t>(raw_.seconds);
    // Separates an option that was not given (nullopt) from one given an empty value, e.g.
    // "--key=" yields an empty key.
    auto given = [](const CLI::Option* option,
                    const std::string& value) -> std::optional<std::string> {
      if (option->count() == 0) return std::nullopt;
      return value;
    };
    args.stream = given(stream_, raw_.stream);
    args.key = given(key_, raw_.key);
    args.whip = given(whip_, raw_.whip);
    args.whip_token = given(whip_token_, raw_.whip_token);
    return args;
  }

  CLI::App app_;
  RawValues raw_;
  std::map<const CLI::App*, std::string> long_help_;
  CLI::App* serve_ = nullptr;
  CLI::App* record_ = nullptr;
  CLI::App* list_windows_ = nullptr;
  CLI::App* help_ = nullptr;
  CLI::Option* parent_pid_ = nullptr;
  CLI::Option* log_dir_ = nullptr;
  CLI::Option* module_config_dir_ = nullptr;
  CLI::Option* stream_ = nullptr;
  CLI::Option* key_ = nullptr;
  CLI::Option* whip_ = nullptr;
  CLI::Option* whip_token_ = nullptr;
};

}  // namespace

std::variant<CliCommand, CliExit> parse_cli(const std::vector<std::string>& args) {
  return Cli().parse(args);
}

CliCommand parse_command_line(int argc, char** argv) {
  // Copies argv into strings, the program name included, as parse_cli expects.
  auto parsed = parse_cli(std::vector<std::string>(argv, argv + argc));
  if (auto* command = std::get_if<CliCommand>(&parsed)) return std::move(*command);
  const auto& exit = std::get<CliExit>(parsed);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  // Flushed before std::exit so the text is written out before the process ends.
  std::fflush(stdout);
  std::exit(exit.code);
}

}  // namespace recorder
