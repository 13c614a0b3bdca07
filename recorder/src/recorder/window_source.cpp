/*
 * Turns a window source's libobs JSON settings into window-reader options and feeds frames from
 * that reader to the OBS layer's frame source type. register_cpu_window_source registers
 * make_window_frames as the factory for that type. For each source, make_window_frames calls
 * window_reader_options, which decodes the "window" text into title, class and exe and reads
 * priority, capture_window and the cursor and border flags, then opens a platform window reader.
 * WindowFrames maps each read to a picture, a gone status or an unchanged frame. A settings or
 * reader failure is logged and yields a null provider.
 */
#include "recorder/window_source.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "log.h"
#include "lumbra/sources/frame_source.h"
#include "recorder/lumbra_backend.h"

namespace recorder {
namespace {

constexpr std::string_view kLogTarget = "tolvar_recorder::window_source";
constexpr std::string_view kEmptyWindowField = "__TOLVAR_WINDOW_FIELD__";

// One pass: encoding escaped every '#' (as "#22") before every ':' (as "#3A"), so each "#"
// in the text starts one of the two escapes.
std::string unescape_window_field(std::string_view field) {
  // A field equal to the empty-field marker decodes to the empty string.
  if (field == kEmptyWindowField) return {};
  std::string out;
  out.reserve(field.size());
  // "a#3Ab" becomes "a:b" and "#22" becomes "#". `i += 2` plus the loop's `++i` step past all
  // three escape characters. A '#' followed by anything else is copied as it is.
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field.substr(i, 3) == "#3A") {
      out += ':';
      i += 2;
    } else if (field.substr(i, 3) == "#22") {
      out += '#';
      i += 2;
    } else {
      out += field[i];
    }
  }
  return out;
}

// 0 maps to Class and 1 to Title; every other value, including the default 2, maps to Exe.
platform::WindowPriority priority_of(std::int64_t value) {
  switch (value) {
    case 0: return platform::WindowPriority::Class;
    case 1: return platform::WindowPriority::Title;
    default: return platform::WindowPriority::Exe;
  }
}

// The id in front of "XID\r\nTITLE\r\nCLASS".
std::optional<std::uint64_t> capture_window_xid(std::string_view value) {
  std::uint64_t xid = 0;
  // The id is the text before the first '\r', or the whole value when there is none;
  // "4194305\r\nMy: Game\r\ngame" gives 4194305. Empty text, non-digits, trailing characters,
  // overflow or zero give none.
  auto end = value.substr(0, value.find('\r'));
  auto [ptr, ec] = std::from_chars(end.data(), end.data() + end.size(), xid);
  if (ec != std::errc() || ptr != end.data() + end.size() || xid == 0) return std::nullopt;
  return xid;
}

class WindowFrames final : public lumbra::FrameProvider {
 public:
  explicit WindowFrames(std::unique_ptr<platform::WindowReader> reader)
      : reader_(std::move(reader)) {}

  // A Missed read falls out of the switch and reports Unchanged.
  lumbra::ProvidedFrame next_frame() override {
    auto read = reader_->read();
    switch (read.state) {
      case platform::WindowReadState::Shown:
        return {lumbra::FrameStatus::Picture,
                {read.picture.pixels, read.picture.width, read.picture.height, read.picture.stride,
                 read.picture.alpha}};
      case platform::WindowReadState::NoWindow: return {lumbra::FrameStatus::Gone, {}};
      case platform::WindowReadState::Missed: break;
    }
    return {lumbra::FrameStatus::Unchanged, {}};
  }

 private:
  std::unique_ptr<platform::WindowReader> reader_;
};

std::unique_ptr<lumbra::FrameProvider> make_window_frames(std::string_view settings_json) {
  auto options = window_reader_options(settings_json);
  if (!options) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "window capture settings name no window; the capture stays blank");
    return nullptr;
  }
  auto reader = platform::open_window_reader(std::move(*options));
  if (!reader) {
    support::log_event(support::Level::Warn, kLogTarget,
                       "window capture cannot read windows; the capture stays blank",
                       {{"error", reader.error().to_string()}});
    return nullptr;
  }
  return std::make_unique<WindowFrames>(std::move(*reader));
}

// Declared here so window_reader_options, outside this anonymous namespace, can call it before its
// definition.
std::optional<platform::WindowReaderOptions> reader_options_of(const nlohmann::json& json);

}  // namespace

// Exactly two colons must be present; one, none or three give none. Escaped colons are "#3A", so
// they never count. "a#3Ab:C:e" gives title "a:b", class "C" and exe "e".
std::optional<DecodedWindow> decode_window_field(std::string_view text) {
  auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return DecodedWindow{unescape_window_field(text.substr(0, first)),
                       unescape_window_field(text.substr(first + 1, second - first - 1)),
                       unescape_window_field(text.substr(second + 1))};
}

std::optional<platform::WindowReaderOptions> window_reader_options(std::string_view settings_json) {
  // Parsing with exceptions off turns invalid text into a discarded value. That value, like an
  // array, is not an object, so it gives none.
  auto json = nlohmann::json::parse(settings_json, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  try {
    return reader_options_of(json);
  } catch (const nlohmann::json::exception&) {
    // json.value throws when a key has the wrong type, as with "priority":"x".
    return std::nullopt;  // a key of the wrong type
  }
}

namespace {

std::optional<platform::WindowReaderOptions> reader_options_of(const nlohmann::json& json) {
  // A missing or non-string key reads as an empty string. A missing "window" therefore decodes "",
  // which has no colon, and gives none.
  auto text = [&](const char* key) {
    auto found = json.find(key);
    return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  auto window = decode_window_field(text("window"));
  if (!window) return std::nullopt;
  platform::WindowReaderOptions options;
  options.query = {std::move(window->title), std::move(window->class_name), std::move(window->exe),
                   priority_of(json.value("priority", std::int64_t{2}))};
  // None when capture_window is missing or unparsable, in which case the reader looks for a window
  // itself.
  options.xid = capture_window_xid(text("capture_window"));
  options.cursor = json.value("show_cursor", false);
  options.include_border = json.value("include_border", false);
  return options;
}

}  // namespace

std::expected<void, support::Error> register_cpu_window_source(const lumbra::ObsRuntime& runtime) {
  auto registered = lumbra::register_frame_source_type(runtime, platform::kCpuWindowSourceType,
                                                       &make_window_frames);
  // A lumbra registration error is converted into the recorder's error type.
  if (!registered) return std::unexpected(obs_error(registered.error()));
  return {};
}

}  // namespace recorder
