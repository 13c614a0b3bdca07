/*
 * Tests parse_client_message. For success it checks every command's accepted forms and the decoded
 * field values. For refused lines it checks the error kind and a fragment of the description,
 * using the RefusedCase table driven by check. Further tests cover the u64 id range, numbers
 * beyond double range, the nesting depth budget, line and column in error messages, and that the
 * fuzz seed files parse and use only dictionary keys. request wraps a command in an envelope with
 * id 1, and with_settings splices in a full settings document.
 */
#include "tolvar_transport/client_message.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

namespace tolvar_transport {
namespace {

using K = json::ErrorKind;

// A complete RecorderSettings value, used where a command carries full settings rather than a
// patch.
constexpr std::string_view kSettings =
    R"({"target":{"kind":"monitor","source_name":"m","monitor":{"mode":"auto"},"method":"auto","capture_cursor":true,"compatibility":false,"force_sdr":false},)"
    R"("video":{"base_resolution":{"mode":"source"},"output_resolution":{"mode":"fixed","width":1920,"height":1080},"fps":{"mode":"value","numerator":60,"denominator":1},"adapter":{"mode":"auto"}},)"
    R"("audio":{"sources":[],"sample_rate":{"mode":"auto"},"channel_layout":{"mode":"auto"}},)"
    R"("output":{"kind":"file","path":"/tmp/x.mkv","format":"matroska"},)"
    R"("encoders":{"video":{"selection":{"mode":"auto"},"rate_control":{"mode":"auto"},"keyframe_interval_seconds":{"mode":"auto"}},)"
    R"("audio":{"selection":{"mode":"auto"},"bitrate_kbps":{"mode":"auto"}}}})";

// The command text is spliced in verbatim, so it must itself be a JSON value.
std::string request(std::string_view command) {
  return R"({"request":{"id":1,"command":)" + std::string(command) + "}}";
}

// The pattern must contain '@'; the first one is replaced by kSettings.
std::string with_settings(std::string_view pattern) {
  std::string out(pattern);
  out.replace(out.find('@'), 1, kSettings);
  return out;
}

// Every command in each accepted form decodes to its own variant.
TEST(ParseClientMessage, EveryCommandDecodesToItsVariant) {
  // index is the expected position in Command::value, which follows declaration order:
  // get_recorder_capabilities is 0 and shutdown is 14.
  struct Case {
    std::string command;
    std::size_t index;
  };
  // A struct variant is accepted either as an object keyed by field names or as an array in field
  // order ([false], [3,{}], ["r1"]). A unit variant is accepted as a bare string or as an object
  // whose value is null.
  const Case cases[] = {
      {R"({"get_recorder_capabilities":{"refresh":true}})", 0},
      {R"({"get_recorder_capabilities":[false]})", 0},
      {R"("get_recorder_settings")", 1},
      {R"({"get_recorder_settings":null})", 1},
      {R"({"validate_recorder_settings":{"patch":{}}})", 2},
      {R"({"validate_recorder_settings":{"patch":{"video":null}}})", 2},
      {R"({"patch_recorder_settings":{"expected_revision":3,"patch":{}}})", 3},
      {R"({"patch_recorder_settings":[3,{}]})", 3},
      {with_settings(R"({"set_recorder_settings":{"expected_revision":0,"settings":@}})"), 4},
      {with_settings(R"({"prepare_scene":{"settings":@}})"), 5},
      {R"({"start_recording":{"recording":"r1"}})", 6},
      {R"({"start_recording":["r1"]})", 6},
      {R"("get_scene_status")", 7},
      {R"({"stop_recording":{"recording":"r1"}})", 8},
      {R"({"force_stop_recording":{"recording":"r1"}})", 9},
      {R"("get_recorder_snapshot")", 10},
      {R"({"capture_frame":{"request":{"format":"bgra","timeout_ms":500}}})", 11},
      {R"("get_version")", 12},
      {R"("ping")", 13},
      {R"({"ping":null})", 13},
      {R"("shutdown")", 14},
  };
  for (const auto& c : cases) {
    auto line = request(c.command);
    auto msg = parse_client_message(line);
    // ASSERT stops at the first failing line, so std::get below only runs on a parsed message.
    ASSERT_TRUE(msg) << line << " -> " << msg.error().message();
    const auto& req = std::get<ClientMessage::Request>(msg->value);
    EXPECT_EQ(req.command.value.index(), c.index) << line;
  }
}

TEST(ParseClientMessage, DecodesFieldValues) {
  // Shows three things: command may come before id, a max-u64 id is accepted, and the positional
  // CaptureFrameRequest form works. A zero scale width is accepted here because only the frame
  // capture refuses it.
  auto msg = parse_client_message(
      R"({"request":{"command":{"capture_frame":{"request":["rgba",{"width":0,"height":7},500]}},"id":18446744073709551615}})");
  ASSERT_TRUE(msg) << msg.error().message();
  const auto& req = std::get<ClientMessage::Request>(msg->value);
  EXPECT_EQ(req.id, std::numeric_limits<std::uint64_t>::max());
  const auto& capture = std::get<Command::CaptureFrame>(req.command.value).request;
  EXPECT_EQ(capture.format, FrameFormat::Rgba);
  EXPECT_EQ(capture.scale, (CaptureScale{0, 7}));
  EXPECT_EQ(capture.timeout_ms, 500u);

  // A request also decodes from the array form [id, command].
  auto seven = parse_client_message(R"({"request":[7,"ping"]})");
  ASSERT_TRUE(seven) << seven.error().message();
  EXPECT_EQ(std::get<ClientMessage::Request>(seven->value).id, 7u);

  // Unknown keys are skipped even when their values nest, and an empty token is accepted.
  // Whitespace around the object is allowed.
  auto token = parse_client_message(R"( {"authenticate":{"token":"","extra":[1,{"a":2}]}} )");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(std::get<ClientMessage::Authenticate>(token->value).token, "");

  auto start = parse_client_message(
      R"({"request":{"id":2,"command":{"start_recording":{"recording":"a\u00e9"}}}})");
  ASSERT_TRUE(start);
  EXPECT_EQ(std::get<Command::StartRecording>(
                std::get<ClientMessage::Request>(start->value).command.value)
                .recording.value,
            "a\xc3\xa9");
}

// The default empty text matches any description, because find("") returns 0.
struct RefusedCase {
  std::string line;
  std::optional<K> kind;  // unset: accepted
  std::string_view text = "";
};

// An accepted case only needs success. A refused case needs both the exact kind and the text
// fragment somewhere in the description.
void check(const std::vector<RefusedCase>& cases) {
  for (const auto& c : cases) {
    auto msg = parse_client_message(c.line);
    if (!c.kind) {
      EXPECT_TRUE(msg) << c.line << " -> " << msg.error().message();
      continue;
    }
    // An unexpected success is reported here, so error() below is only read on a refusal.
    if (msg) {
      ADD_FAILURE() << c.line << " was accepted";
      continue;
    }
    EXPECT_EQ(msg.error().kind, *c.kind)
        << c.line << " -> " << json::error_kind_name(msg.error().kind) << ": "
        << msg.error().message();
    EXPECT_NE(msg.error().description.find(c.text), std::string::npos)
        << c.line << " -> " << msg.error().message();
  }
}

// The envelope must be an object with exactly one key. Two keys, even repeated ones, give Syntax
// rather than DuplicateField. Variant names are case-sensitive. An empty or all-blank line gives
// EndOfInput. Trailing whitespace, including \r\n, is allowed, but any other trailing text is
// refused. An extra array element reports TrailingCharacters, not InvalidLength.
TEST(ParseClientMessage, EnvelopeRules) {
  check({
      {R"({"authenticate":{"token":"t"}})", {}},
      {R"({"authenticate":["t"]})", {}},
      {R"({"authenticate":{"token":"t","token":"t"}})", K::DuplicateField,
       "duplicate field `token`"},
      {R"({"authenticate":{}})", K::MissingField, "missing field `token`"},
      {R"({"authenticate":[]})", K::InvalidLength,
       "invalid length 0, expected struct variant ClientMessage::Authenticate with 1 element"},
      {R"({"authenticate":["t","u"]})", K::TrailingCharacters},
      {R"("authenticate")", K::InvalidType,
       "invalid type: unit variant, expected struct variant ClientMessage::Authenticate"},
      {R"("request")", K::InvalidType,
       "invalid type: unit variant, expected struct variant ClientMessage::Request"},
      {R"({"authenticate":"t"})", K::InvalidType,
       "expected struct variant ClientMessage::Authenticate"},
      {R"({"request":{"id":1}})", K::MissingField, "missing field `command`"},
      {R"({"request":[1]})", K::InvalidLength,
       "expected struct variant ClientMessage::Request with 2 elements"},
      {R"({"request":[1,"ping"],"authenticate":{"token":"t"}})", K::Syntax},
      {R"({"request":[1,"ping"],"request":[1,"ping"]})", K::Syntax},
      {R"({"hello":{}})", K::UnknownVariant,
       "unknown variant `hello`, expected `authenticate` or `request`"},
      {R"({"Request":[1,"ping"]})", K::UnknownVariant},
      {R"([])", K::Syntax, "expected value"},
      {R"(null)", K::Syntax, "expected value"},
      {"", K::EndOfInput, "EOF while parsing a value"},
      {" \t ", K::EndOfInput},
      {R"({"request":[1,"ping"]})" + std::string(" \t\r\n "), {}},
      {R"({"request":[1,"ping"]} x)", K::TrailingCharacters, "trailing characters"},
      {R"({"request":[1,"ping"]}{})", K::TrailingCharacters},
      {R"({"request":[1,"ping"])", K::EndOfInput},
      {R"({"request":[1,"ping"],})", K::Syntax},
  });
}

// An id must be a plain non-negative integer literal that fits a u64. 2^64 gives InvalidType,
// while -1 gives InvalidValue with "expected u64". -0, 1.0 and 1e2 are refused as InvalidType, and
// a leading zero is a syntax error.
TEST(ParseClientMessage, IdRangeAndType) {
  check({
      {R"({"request":{"id":18446744073709551615,"command":"ping"}})", {}},
      {R"({"request":{"id":18446744073709551616,"command":"ping"}})", K::InvalidType},
      {R"({"request":{"id":-1,"command":"ping"}})", K::InvalidValue, "integer `-1`, expected u64"},
      {R"({"request":{"id":-0,"command":"ping"}})", K::InvalidType},
      {R"({"request":{"id":1.0,"command":"ping"}})", K::InvalidType, "floating point `1.0`"},
      {R"({"request":{"id":1e2,"command":"ping"}})", K::InvalidType},
      {R"({"request":{"id":"1","command":"ping"}})", K::InvalidType, "string \"1\", expected u64"},
      {R"({"request":{"id":01,"command":"ping"}})", K::Syntax},
      {R"({"request":{"id":null,"command":"ping"}})", K::InvalidType},
  });
}

// Numbers beyond a double's range are well-formed JSON: read where nothing holds them.
TEST(ParseClientMessage, HugeNumbersAreRefusedOnlyWhereAFieldHoldsThem) {
  // 400 nines exceed the largest double.
  const std::string digits400 = std::string(400, '9');
  // Out-of-range numbers under unknown keys are skipped. Only fields actually read as numbers
  // report "number out of range", and they report it as Syntax.
  check({
      {R"({"request":{"id":1,"command":"ping","x":1e400}})", {}},
      {R"({"request":{"x":-1e400,"id":1,"command":"ping"}})", {}},
      {R"({"authenticate":{"token":"t","n":)" + digits400 + "}}", {}},
      {request(R"({"capture_frame":{"request":{"format":"bgra","timeout_ms":5,"x":[1e999]}}})"),
       {}},
      {request(R"({"validate_recorder_settings":{"patch":{"output":{"kind":"file",)"
               R"("path":"/tmp/x.mp4","format":"mp4","x":1e400}}}})"),
       {}},
      {R"({"request":{"id":1e400,"command":"ping"}})", K::Syntax, "number out of range"},
      {R"({"request":{"id":)" + digits400 + R"(,"command":"ping"}})", K::Syntax,
       "number out of range"},
      {request(R"({"patch_recorder_settings":{"expected_revision":1e400,"patch":{}}})"), K::Syntax,
       "number out of range"},
  });
}

// A unit command refuses {} and false as payloads. A struct command refuses its bare-string form.
// refresh must be a boolean. Two command keys give Syntax. The UnknownVariant text lists all
// fifteen wire names in declaration order, so adding or reordering a command changes it.
TEST(ParseClientMessage, CommandForms) {
  check({
      {request(R"({"ping":{}})"), K::InvalidType, "expected unit"},
      {request(R"({"ping":false})"), K::InvalidType},
      {request(R"("get_recorder_capabilities")"), K::InvalidType,
       "invalid type: unit variant, expected struct variant Command::GetRecorderCapabilities"},
      {request(R"("capture_frame")"), K::InvalidType,
       "invalid type: unit variant, expected struct variant Command::CaptureFrame"},
      {request(R"("start_recording")"), K::InvalidType,
       "invalid type: unit variant, expected struct variant Command::StartRecording"},
      {request(R"({"get_recorder_capabilities":{}})"), K::MissingField, "missing field `refresh`"},
      {request(R"({"get_recorder_capabilities":{"refresh":1}})"), K::InvalidType,
       "expected a boolean"},
      {request(R"({"get_recorder_capabilities":[]})"), K::InvalidLength,
       "expected struct variant Command::GetRecorderCapabilities with 1 element"},
      {request(R"({"capture_frame":[]})"), K::InvalidLength,
       "struct variant Command::CaptureFrame with 1 element"},
      {request(R"({"capture_frame":5})"), K::InvalidType,
       "expected struct variant Command::CaptureFrame"},
      {request(R"({"stop_recording":{"recording":5}})"), K::InvalidType, "expected a string"},
      {request(R"("Ping")"), K::UnknownVariant,
       "unknown variant `Ping`, expected one of `get_recorder_capabilities`, "
       "`get_recorder_settings`, `validate_recorder_settings`, `patch_recorder_settings`, "
       "`set_recorder_settings`, `prepare_scene`, `start_recording`, `get_scene_status`, "
       "`stop_recording`, `force_stop_recording`, `get_recorder_snapshot`, `capture_frame`, "
       "`get_version`, `ping`, `shutdown`"},
      {request(R"({"ping":null,"shutdown":null})"), K::Syntax},
      {request(R"({"patch_recorder_settings":{"patch":{}}})"), K::MissingField,
       "missing field `expected_revision`"},
      {request(R"({"validate_recorder_settings":{"patch":{"video":null,"video":null}}})"),
       K::DuplicateField, "duplicate field `video`"},
  });
}

// The positional form needs all three elements, with null for an absent scale. In ["bgra",500],
// 500 is read as the scale and so gives InvalidType. format also accepts the {"bgra":null} object
// form. 2^32 overflows a u32 width and gives InvalidValue.
TEST(ParseClientMessage, CaptureRequestRules) {
  auto capture = [](std::string_view req) {
    return request(R"({"capture_frame":{"request":)" + std::string(req) + "}}");
  };
  check({
      {capture(R"({"format":"bgra","timeout_ms":1})"), {}},
      {capture(R"({"format":"bgra","scale":null,"timeout_ms":1})"), {}},
      {capture(R"({"format":{"bgra":null},"timeout_ms":1})"), {}},
      {capture(R"(["bgra",null,500])"), {}},
      {capture(R"(["bgra",500])"), K::InvalidType},
      {capture(R"(["bgra",null])"), K::InvalidLength,
       "invalid length 2, expected struct CaptureFrameRequest with 3 elements"},
      {capture(R"(["bgra",null,500,1])"), K::TrailingCharacters},
      {capture(R"({"format":"BGRA","timeout_ms":1})"), K::UnknownVariant,
       "unknown variant `BGRA`, expected `bgra` or `rgba`"},
      {capture(R"({"format":"bgra","scale":{"width":1},"timeout_ms":1})"), K::MissingField,
       "missing field `height`"},
      {capture(R"({"format":"bgra","scale":{"width":4294967296,"height":1},"timeout_ms":1})"),
       K::InvalidValue, "expected u32"},
      {capture(R"({"format":"bgra","scale":[1],"timeout_ms":1})"), K::InvalidLength,
       "struct CaptureScale with 2 elements"},
      {capture(R"({"format":"bgra","scale":"x","timeout_ms":1})"), K::InvalidType,
       "expected struct CaptureScale"},
      {capture(R"("bgra")"), K::InvalidType, "expected struct CaptureFrameRequest"},
      {capture(R"({"format":"bgra"})"), K::MissingField, "missing field `timeout_ms`"},
  });
}

// Read levels are counted up to a budget: 127 levels pass and 128 give RecursionLimit. Values
// under unknown keys are walked without counting toward it.
TEST(ParseClientMessage, NestingBudgetCountsReadLevelsOnly) {
  // Levels read into values: the envelope object, the request record, the command object,
  // the validate record, the patch, then the target's object and nested held arrays.
  auto patch_with_depth = [](int extra) {
    std::string junk;
    for (int i = 0; i < extra; ++i) junk += "[";
    for (int i = 0; i < extra; ++i) junk += "]";
    return request(R"({"validate_recorder_settings":{"patch":{"target":{"kind":"monitor","junk":)" +
                   junk + R"(}}}})");
  };
  // Envelope 1, request 2, command 3, validate 4, patch 5, target 6: extra arrays 7…
  auto at_127 = parse_client_message(patch_with_depth(121));
  // MissingField, rather than RecursionLimit, shows that the depth check passed before the missing
  // monitor fields were found.
  ASSERT_FALSE(at_127);  // accepted depth, refused for the missing monitor fields
  EXPECT_EQ(at_127.error().kind, K::MissingField) << at_127.error().message();
  auto at_128 = parse_client_message(patch_with_depth(122));
  ASSERT_FALSE(at_128);
  EXPECT_EQ(at_128.error().kind, K::RecursionLimit) << at_128.error().message();
  // An unknown key's value is walked, not read: it may nest far deeper.
  std::string deep;
  // 10000 levels, far beyond the budget, under a key that is never read.
  for (int i = 0; i < 10000; ++i) deep += "[";
  for (int i = 0; i < 10000; ++i) deep += "]";
  EXPECT_TRUE(parse_client_message(R"({"authenticate":{"token":"t","x":)" + deep + "}}"));
  // A skipped value must still be well-formed JSON.
  auto malformed = parse_client_message(R"({"authenticate":{"token":"t","x":[1,}}})");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, K::Syntax);
}

TEST(ParseClientMessage, ErrorCarriesLineAndColumn) {
  auto msg = parse_client_message(R"({"request":{"id":"x","command":"ping"}})");
  ASSERT_FALSE(msg);
  // The message appends " at line L column C". Column 20 is the closing quote of "x", where the
  // string ends.
  EXPECT_EQ(msg.error().message(), "invalid type: string \"x\", expected u64 at line 1 column 20");
  auto missing = parse_client_message(R"({"authenticate":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().line, 1u);
}

// The fuzz targets start from their seeds: each must be a message (or settings document)
// the reader takes, and every key in them a word of the fuzzers' dictionary.
TEST(FuzzSeeds, AreAcceptedAndTheirKeysAreInTheDictionary) {
  namespace fs = std::filesystem;
  // Reads the whole file in binary mode, so line ends are kept as they are.
  auto read_file = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::set<std::string> dictionary;
  std::istringstream dict(read_file(fs::path(TOLVAR_FUZZ_DIR) / "protocol.dict"));
  for (std::string line; std::getline(dict, line);) {
    // Dictionary lines of the form "\"key\"" hold a JSON key. For "\"token\"" (11 characters),
    // substr(3, 5) gives token. Lines in any other form are skipped.
    if (line.starts_with("\"\\\"")) dictionary.insert(line.substr(3, line.size() - 6));
  }
  std::set<std::string> keys;
  // The lambda recurses by taking itself as self. It gathers object keys at every depth, including
  // keys inside array elements.
  auto collect_keys = [&](auto& self, const nlohmann::json& value) -> void {
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        keys.insert(key);
        self(self, member);
      }
    } else if (value.is_array()) {
      for (const auto& element : value) self(self, element);
    }
  };
  std::size_t seeds = 0;
  // "seeds" holds whole client messages, while "seeds-settings" holds bare RecorderSettings
  // documents.
  for (const char* folder : {"seeds", "seeds-settings"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(TOLVAR_FUZZ_DIR) / folder)) {
      SCOPED_TRACE(entry.path().string());
      const std::string text = read_file(entry.path());
      if (std::string_view(folder) == "seeds") {
        auto message = parse_client_message(text);
        EXPECT_TRUE(message) << message.error().message();
      } else {
        auto settings = json::from_text<RecorderSettings>(text);
        EXPECT_TRUE(settings) << settings.error().message();
      }
      // nlohmann's parse throws on a file that is not JSON, which fails the test.
      collect_keys(collect_keys, nlohmann::json::parse(text));
      ++seeds;
    }
  }
  // A minimum count, so that an empty or missing seed folder cannot make the loops pass without
  // checking anything.
  EXPECT_GE(seeds, 40u);
  for (const auto& key : keys) EXPECT_TRUE(dictionary.contains(key)) << key;
}

}  // namespace
}  // namespace tolvar_transport
