/*
 * Exercises the JSON codec end to end: it declares small types that cover every description kind
 * (records, a strict record, wrappers, variant payloads, and externally, internally and adjacently
 * tagged enums), gives each a Json specialization, and then checks reading through from_text and
 * from_content, writing through append_json and debug_text. Most reading tests feed lines to
 * check_cases, which compares the error kind and part of the description. Tests that need the full
 * message with its position go through error_of instead. The specializations sit in this
 * namespace, outside the anonymous one, because C++ requires an explicit specialization to live in
 * the namespace of the primary template.
 */
#include "tolvar_transport/json/codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolvar_transport::json {
namespace {

// Test types shaped like the protocol's settings: every description kind appears.
struct Scale {
  // Both sizes are 32-bit, so a value past 4294967295 is refused as out of range for u32 rather
  // than truncated.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Request {
  std::string format;
  // Reading accepts null here, as well as either form of Scale.
  std::optional<Scale> scale;
  // A 64-bit field, used by the number tests to probe the limits of unsigned reading.
  std::uint64_t timeout_ms = 0;
};
// Each enumerator pairs by position with a name in the external_enum list below: Auto with "auto",
// Dxgi with "dxgi", Wgc with "wgc".
enum class Method { Auto, Dxgi, Wgc };
struct MonitorTarget {
  std::uint64_t index = 0;
  std::string device_id;
};
// An empty alternative, so in MonitorSetting it acts as a unit variant: its content may be absent
// or null, but not an object.
struct MonitorAuto {};
using MonitorSetting = std::variant<MonitorAuto, MonitorTarget>;
struct MonitorSource {
  std::string source_name;
  // Held inside MonitorSource, which is itself an alternative of Target, so MonitorSetting is
  // always read as a value nested in a tagged enum.
  MonitorSetting monitor;
  Method method = Method::Auto;
};
struct WindowTarget {
  std::string title;
};
struct WindowSource {
  std::string source_name;
  std::optional<WindowTarget> window;
};
// The "none" alternative of Target; reading ignores any other keys in its object and allows no
// elements after the tag in its array form.
struct NoSource {};
using Target = std::variant<WindowSource, MonitorSource, NoSource>;
struct DeviceAuto {};
struct DeviceId {
  std::string id;
};
using Device = std::variant<DeviceAuto, DeviceId>;
// This struct has only variant_fields, so it is read as the payload of the Input alternative and
// not as a standalone record.
struct InputDevice {
  Device device;
};
struct Desktop {};
using Input = std::variant<Desktop, InputDevice>;
struct Encoder {
  std::string id;
  std::uint32_t bitrate = 0;
};
struct Whip {
  std::string url;
  std::optional<std::string> bearer_token;
};
// Described as a wrapper, so it is written as the bare number ("3") but shown in debug text as
// Revision(3).
struct Revision {
  std::uint64_t value = 0;
};
struct Ping {};
struct Fetch {
  Request request;
};
// Wrapped under an empty name; as the "named" command, its payload is the plain string
// ({"named":"abc"}).
struct Named {
  std::string value;
};
using Command = std::variant<Ping, Fetch, Named>;
// An enumeration written as a struct holding its variant.
struct Event {
  struct Started {
    std::string recording;
  };
  struct Stopped {};
  // Because Json<Event> is an external_enum over the struct itself, this member is written and
  // read as the enumeration; "stopped" maps to index 1.
  std::variant<Started, Stopped> value;
};

}  // namespace

template <>
struct Json<Scale> {
  // Field order sets the array form: ["x",null,5] is format, scale, timeout_ms. Reordering fields
  // changes which array lines are accepted.
  static constexpr auto desc =
      record("Scale", field("width", &Scale::width), field("height", &Scale::height));
};
template <>
struct Json<Request> {
  static constexpr auto desc =
      record("Request", field("format", &Request::format), field("scale", &Request::scale),
             field("timeout_ms", &Request::timeout_ms));
};
template <>
struct Json<Method> {
  // Names are matched case-sensitively ("DXGI" is an unknown variant), and they make up the list
  // given in UnknownVariant messages.
  static constexpr auto desc = external_enum<Method>("Method", {"auto", "dxgi", "wgc"});
};
template <>
struct Json<MonitorTarget> {
  static constexpr auto desc = record("MonitorTarget", field("index", &MonitorTarget::index),
                                      field("device_id", &MonitorTarget::device_id));
};
template <>
struct Json<MonitorSetting> {
  // "mode" is the tag key and "target" the content key. The array form is [tag, content] with
  // exactly two elements, and the tag may also be a variant index.
  static constexpr auto desc =
      adjacent_enum<MonitorSetting>("MonitorSetting", "mode", "target", {"auto", "target"});
};
template <>
struct Json<MonitorSource> {
  static constexpr auto desc =
      record("MonitorSource", field("source_name", &MonitorSource::source_name),
             field("monitor", &MonitorSource::monitor), field("method", &MonitorSource::method));
};
template <>
struct Json<WindowTarget> {
  static constexpr auto desc = record("WindowTarget", field("title", &WindowTarget::title));
};
template <>
struct Json<WindowSource> {
  static constexpr auto desc =
      record("WindowSource", field("source_name", &WindowSource::source_name),
             field("window", &WindowSource::window));
};
template <>
struct Json<Target> {
  // The tag "kind" sits in the same object as the chosen alternative's fields and may come after
  // them. In the array form, the tag is the first element and the fields follow it.
  static constexpr auto desc =
      internal_enum<Target>("Target", "kind", {"window", "monitor", "none"});
};
template <>
struct Json<DeviceId> {
  // variant_fields gives no record name of its own; errors name this type by enum and alternative,
  // as in "struct variant Device::Id".
  static constexpr auto desc = variant_fields(field("id", &DeviceId::id));
};
template <>
struct Json<Device> {
  static constexpr auto desc = internal_enum<Device>("Device", "mode", {"auto", "id"});
};
template <>
struct Json<InputDevice> {
  static constexpr auto desc = variant_fields(field("device", &InputDevice::device));
};
template <>
struct Json<Input> {
  static constexpr auto desc = internal_enum<Input>("Input", "kind", {"desktop", "input_device"});
};
template <>
struct Json<Encoder> {
  // A strict record refuses any key not listed and names the allowed ones in the error; the other
  // records here skip unknown keys.
  static constexpr auto desc =
      strict_record("Encoder", field("id", &Encoder::id), field("bitrate", &Encoder::bitrate));
};
template <>
struct Json<Whip> {
  // kDefaulted lets the array form stop before this field (["u"]). kOmitIfAbsent drops the key
  // when writing nullopt. kSecret shows the value as *** in debug text.
  static constexpr auto desc =
      record("Whip", field("url", &Whip::url),
             field("bearer_token", &Whip::bearer_token, kDefaulted | kOmitIfAbsent | kSecret));
};
template <>
struct Json<Revision> {
  // A wrapper is written as its single member alone, so Revision{3} becomes 3.
  static constexpr auto desc = wrapper("Revision", &Revision::value);
};
template <>
struct Json<Fetch> {
  static constexpr auto desc = variant_fields(field("request", &Fetch::request));
};
template <>
struct Json<Named> {
  static constexpr auto desc = wrapper("", &Named::value);
};
template <>
struct Json<Command> {
  // Unit alternatives read as a bare name or as {"name":null}. Alternatives with content need a
  // single-key object, and a bare "fetch" is refused.
  static constexpr auto desc = external_enum<Command>("Command", {"ping", "fetch", "named"});
};

template <>
struct Json<Event::Started> {
  // The payload of the "started" alternative; it is written inside {"started":{...}}.
  static constexpr auto desc = variant_fields(field("recording", &Event::Started::recording));
};
template <>
struct Json<Event> {
  // Applied to the struct that holds the variant, not to the variant type; the struct is handled
  // as the enumeration of its member.
  static constexpr auto desc = external_enum<Event>("Event", {"started", "stopped"});
};

namespace {

// One line and what reading it must give: accepted (kind unset) or refused with that kind
// and a description containing `text`.
struct Case {
  // The whole text given to from_text, with no wrapping added.
  std::string_view input;
  // An empty optional means the line must be accepted; otherwise it must be refused with exactly
  // this kind.
  std::optional<ErrorKind> kind;
  // Left empty, it is found at position 0 of any description, so only the kind is checked.
  std::string_view text = "";
};

template <class T>
void check_cases(std::initializer_list<Case> cases) {
  // Each case is checked independently: a mismatch records a failure and the loop moves on, so one
  // run reports every bad case.
  for (const Case& c : cases) {
    auto result = from_text<T>(c.input);
    if (!c.kind) {
      // gtest evaluates the streamed text only when the expectation fails, so result.error() is
      // reached only for a refused line.
      EXPECT_TRUE(result) << c.input << " -> " << result.error().message();
      continue;
    }
    // A line that should be refused but was read successfully has no error to inspect, so the loop
    // skips the kind and text checks.
    if (result) {
      ADD_FAILURE() << c.input << " was accepted";
      continue;
    }
    EXPECT_EQ(result.error().kind, *c.kind)
        << c.input << " -> " << error_kind_name(result.error().kind) << ": "
        << result.error().message();
    // This is a substring match, so a case may give just the distinctive part of a longer message.
    EXPECT_NE(result.error().description.find(c.text), std::string::npos)
        << c.input << " -> " << result.error().message();
  }
}

using K = ErrorKind;

template <class T>
std::optional<ReadError> error_of(std::string_view text) {
  auto r = from_text<T>(text);
  // A successful read gives nullopt, which the callers assert against.
  if (r) return std::nullopt;
  return r.error();
}

TEST(JsonRecord, ObjectAndArrayFormsFollowTheFieldRules) {
  // The object form takes fields in any order and skips unknown keys with nested values. The array
  // form is positional and needs exactly three elements. The optional scale accepts null, an
  // object or the two-element array [1,2].
  check_cases<Request>({
      {R"({"timeout_ms":5,"format":"x"})", {}},
      {R"({"format":"x","scale":null,"timeout_ms":5})", {}},
      {R"({"format":"x","timeout_ms":5,"other":{"deep":[1,2,{"a":null}]}})", {}},
      {R"(["x",null,5])", {}},
      {R"(["x",[1,2],5])", {}},
      {R"(["x",null])", K::InvalidLength,
       "invalid length 2, expected struct Request with 3 elements"},
      {R"([])", K::InvalidLength, "invalid length 0, expected struct Request with 3 elements"},
      {R"(["x",null,5,6])", K::TrailingCharacters},
      {R"(["x",null,5,])", K::Syntax, "trailing comma"},
      {R"({"format":"x"})", K::MissingField, "missing field `timeout_ms`"},
      {R"({})", K::MissingField, "missing field `format`"},
      {R"({"format":"x","format":"y","timeout_ms":1})", K::DuplicateField,
       "duplicate field `format`"},
      {R"({"format":"x","timeout_ms":1,"junk":[1,}})", K::Syntax},
      {R"({"format":"x","timeout_ms":1,"junk":01})", K::Syntax, "invalid number"},
      {R"({"format":"x","timeout_ms":1,})", K::Syntax, "trailing comma"},
      {R"({"format":null,"timeout_ms":1})", K::InvalidType,
       "invalid type: null, expected a string"},
      {R"("x")", K::InvalidType, "invalid type: string \"x\", expected struct Request"},
      {R"(5)", K::InvalidType, "expected struct Request"},
      {R"({"format":"x","timeout_ms":1} x)", K::TrailingCharacters, "trailing characters"},
      {"{\"format\":\"x\",\"timeout_ms\":1} \t\r\n", {}},
      {"", K::EndOfInput, "EOF while parsing a value"},
      {"  ", K::EndOfInput},
      {R"({"format":"x","timeout_ms":1)", K::EndOfInput},
      {R"({"format":"x","scale":{"width":1},"timeout_ms":1})", K::MissingField,
       "missing field `height`"},
      {R"({"format":"x","scale":{"width":4294967296,"height":1},"timeout_ms":1})", K::InvalidValue,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"format":"x","scale":"big","timeout_ms":1})", K::InvalidType, "expected struct Scale"},
      {R"({"format":"x","scale":[1],"timeout_ms":1})", K::InvalidLength,
       "expected struct Scale with 2 elements"},
  });
}

TEST(JsonNumbers, UnsignedIntegersAreReadOnlyInPlainDecimalWithinRange) {
  // Only plain decimal integers fill a u64. 2^64, -0, 1.0 and 1e2 are read as floating point and
  // refused by type, -1 by value, and leading zeros or a bare "-" or "1." as syntax.
  check_cases<Request>({
      {R"(["x",null,18446744073709551615])", {}},
      {R"(["x",null,0])", {}},
      {R"(["x",null,18446744073709551616])", K::InvalidType, "floating point"},
      {R"(["x",null,-1])", K::InvalidValue, "invalid value: integer `-1`, expected u64"},
      {R"(["x",null,-0])", K::InvalidType, "invalid type: floating point `-0.0`"},
      {R"(["x",null,1.0])", K::InvalidType, "invalid type: floating point `1.0`, expected u64"},
      {R"(["x",null,1e2])", K::InvalidType, "floating point `100.0`"},
      {R"(["x",null,01])", K::Syntax, "invalid number"},
      {R"(["x",null,-])", K::Syntax, "invalid number"},
      {R"(["x",null,1.])", K::Syntax, "invalid number"},
      {R"(["x",null,1e999])", K::Syntax, "number out of range"},
      {R"(["x",null,"5"])", K::InvalidType, "invalid type: string \"5\", expected u64"},
      {R"(["x",null,true])", K::InvalidType, "boolean `true`"},
  });
  // The checks above only test acceptance, so this confirms that the largest u64 text is held
  // exactly and not through a double.
  auto max = from_text<Request>(R"(["x",null,18446744073709551615])");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->timeout_ms, std::numeric_limits<std::uint64_t>::max());
}

// JSON allows numbers of any size: one beyond a double's range is refused only by a typed
// value that has to hold it, with the same text whether read directly or held.
TEST(JsonNumbers, ANumberBeyondADoubleIsRefusedOnlyWhereAValueHoldsIt) {
  // A 1 followed by 400 zeros: 401 digits, far past the largest finite double.
  const std::string digits400 = "1" + std::string(400, '0');
  // A Request skips unknown keys, so none of these huge numbers is ever held as a value, and each
  // line is accepted.
  const std::string skipped[] = {
      R"({"format":"x","timeout_ms":1,"junk":1e400})",
      R"({"format":"x","timeout_ms":1,"junk":[-1E+999,{"a":1.5e400}]})",
      R"({"format":"x","timeout_ms":1,"junk":)" + digits400 + "}",
      R"({"format":"x","timeout_ms":1,"junk":-)" + digits400 + ".5}",
  };
  // Each line is read on its own; the error is streamed only if an accepted read was expected and
  // failed.
  for (const auto& text : skipped) {
    auto r = from_text<Request>(text);
    EXPECT_TRUE(r) << text << " -> " << r.error().message();
  }
  // Held: the members of an internally tagged variant, skipped or ignored.
  const std::string held_skipped[] = {
      R"({"kind":"none","junk":1e400})",
      R"({"junk":)" + digits400 + R"(,"kind":"none"})",
      R"({"kind":"window","source_name":"s","window":{"title":"t","junk":[1e400]}})",
  };
  for (const auto& text : held_skipped) {
    auto r = from_text<Target>(text);
    EXPECT_TRUE(r) << text << " -> " << r.error().message();
  }
  // Pairs a text with the reader for its target type, so Request and Target lines share one loop.
  struct Refusal {
    std::string text;
    std::optional<ReadError> (*read)(std::string_view);
    std::string message;
  };
  // Columns point at the last character of the number. In ["x",null,1e400] the number fills
  // columns 11 to 15, and 401 digits from column 11 end at column 411.
  const Refusal refused[] = {
      {R"(["x",null,1e400])", error_of<Request>, "number out of range at line 1 column 15"},
      {R"({"format":1e400,"timeout_ms":1})", error_of<Request>,
       "number out of range at line 1 column 15"},
      {R"(["x",null,)" + digits400 + "]", error_of<Request>,
       "number out of range at line 1 column 411"},
      {R"({"kind":"monitor","source_name":"s","method":"auto",)"
       R"("monitor":{"mode":"target","target":[1e400,"d"]}})",
       error_of<Target>, "number out of range at line 1 column 94"},
      {R"({"kind":"window","source_name":1e400,"window":null})", error_of<Target>,
       "number out of range at line 1 column 36"},
      {R"({"kind":1e400})", error_of<Target>, "number out of range at line 1 column 13"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto error = c.read(c.text);
    ASSERT_TRUE(error);
    // Every refusal here is a syntax error with the same wording, whether the number is read into
    // a field or into the held content of a tagged variant.
    EXPECT_EQ(error->kind, K::Syntax);
    EXPECT_EQ(error->message(), c.message);
  }
}

TEST(JsonStrings, EscapesAreDecodedAndMalformedStringsRefused) {
  auto r = from_text<WindowTarget>(R"({"title":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->title, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // An escaped key is decoded before it is matched to a field name.
  auto escaped_key = from_text<WindowTarget>(R"({"t\u0069tle":""})");
  ASSERT_TRUE(escaped_key);
  // Raw control characters, unknown escapes, lone or unpaired surrogates and invalid UTF-8 bytes
  // are all syntax errors. Key matching is case-sensitive, so "Title" leaves title missing.
  check_cases<WindowTarget>({
      {"{\"title\":\"a\x01\"}", K::Syntax, "control character"},
      {R"({"title":"\x"})", K::Syntax, "invalid escape"},
      {R"({"title":"\u12G4"})", K::Syntax, "invalid escape"},
      {R"({"title":"\ud800"})", K::Syntax},
      {R"({"title":"\udc00"})", K::Syntax},
      {R"({"title":"\ud800\u0041"})", K::Syntax},
      {"{\"title\":\"\xff\"}", K::Syntax, "invalid unicode code point"},
      {R"({"title":"abc)", K::EndOfInput, "EOF while parsing a string"},
      {R"({"Title":"x"})", K::MissingField, "missing field `title`"},
  });
}

TEST(JsonNesting, ReadValuesCountLevelsAndSkippedValuesDoNot) {
  // Builds head, then `levels` opening brackets, the same number of closing ones, and tail.
  auto nest = [](std::string_view head, int levels, std::string_view tail) {
    std::string s(head);
    for (int i = 0; i < levels; ++i) s += "[";
    for (int i = 0; i < levels; ++i) s += "]";
    s += tail;
    return s;
  };
  // A skipped value may nest far deeper than the budget.
  EXPECT_TRUE(from_text<WindowTarget>(nest(R"({"title":"x","junk":)", 5000, "}")));
  // Held values count: the outer object is level 1, so 126 more arrays reach level 127.
  EXPECT_TRUE(from_text<Target>(nest(R"({"kind":"none","junk":)", 126, "}")));
  // One more array gives 128 levels, one past the budget, and the read fails with its own kind
  // instead of a syntax error.
  auto deep = from_text<Target>(nest(R"({"kind":"none","junk":)", 127, "}"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, K::RecursionLimit);
  EXPECT_EQ(deep.error().description, "recursion limit exceeded");
}

TEST(JsonEnum, ExternallyTaggedFormsDirect) {
  // Whitespace around the key and colon is allowed. An object with two keys, an empty object, an
  // array, null or a number are refused with "expected value", and a non-string key is refused by
  // type.
  check_cases<Command>({
      {R"("ping")", {}},
      {R"({"ping":null})", {}},
      {R"( { "ping" : null } )", {}},
      {R"({"ping":{}})", K::InvalidType, "invalid type: map, expected unit"},
      {R"({"ping":false})", K::InvalidType},
      {R"({"ping":[]})", K::InvalidType},
      {R"("fetch")", K::InvalidType,
       "invalid type: unit variant, expected struct variant Command::Fetch"},
      {R"({"fetch":{"request":["x",null,1]}})", {}},
      {R"({"fetch":[["x",null,1]]})", {}},
      {R"({"fetch":[]})", K::InvalidLength,
       "expected struct variant Command::Fetch with 1 element"},
      {R"({"fetch":5})", K::InvalidType, "expected struct variant Command::Fetch"},
      {R"({"fetch":{}})", K::MissingField, "missing field `request`"},
      {R"({"named":"abc"})", {}},
      {R"("named")", K::InvalidType, "expected newtype variant"},
      {R"("Ping")", K::UnknownVariant,
       "unknown variant `Ping`, expected one of `ping`, `fetch`, `named`"},
      {R"({"ping":null,"named":"x"})", K::Syntax, "expected value"},
      {R"({})", K::Syntax, "expected value"},
      {R"({5:null})", K::InvalidType, "expected variant identifier"},
      {R"([])", K::Syntax, "expected value"},
      {R"(null)", K::Syntax, "expected value"},
      {R"(7)", K::Syntax, "expected value"},
      {R"({"ping" null})", K::Syntax, "expected `:`"},
  });
}

TEST(JsonEnum, UnitEnumAcceptsNameOrSingleKeyObject) {
  // The unit-only enum Method accepts the same two forms as Command's unit alternatives, but
  // {"dxgi":{}} is refused.
  check_cases<MonitorSource>({
      {R"({"source_name":"s","monitor":{"mode":"auto"},"method":"dxgi"})", {}},
      {R"({"source_name":"s","monitor":{"mode":"auto"},"method":{"dxgi":null}})", {}},
      {R"({"source_name":"s","monitor":{"mode":"auto"},"method":{"dxgi":{}}})", K::InvalidType},
      {R"({"source_name":"s","monitor":{"mode":"auto"},"method":"DXGI"})", K::UnknownVariant,
       "expected one of `auto`, `dxgi`, `wgc`"},
  });
}

TEST(JsonEnum, InternallyTaggedFormsDirect) {
  // Fields may come before the tag and unknown keys are ignored. The array form leads with the
  // tag, then the alternative's fields; the alternative's length limits are reported as "elements
  // in sequence".
  check_cases<Target>({
      {R"({"kind":"window","source_name":"s","window":null})", {}},
      {R"({"source_name":"s","kind":"window"})", {}},
      {R"({"source_name":"s","priority":"x","kind":"window"})", {}},
      {R"(["window","s",null])", {}},
      {R"(["window","s"])", K::InvalidLength, "expected struct WindowSource with 2 elements"},
      {R"(["window","s",null,1])", K::InvalidLength, "expected 2 elements in sequence"},
      {R"(["none"])", {}},
      {R"({"kind":"none","x":1})", {}},
      {R"(["none",1])", K::InvalidLength, "expected 0 elements in sequence"},
      {R"([])", K::MissingField, "missing field `kind`"},
      {R"({"source_name":"s"})", K::MissingField, "missing field `kind`"},
      {R"({"kind":"window","kind":"window","source_name":"s"})", K::DuplicateField,
       "duplicate field `kind`"},
      {R"({"kind":1,"source_name":"s"})", K::InvalidType, "expected variant identifier"},
      {R"({"kind":"Window","source_name":"s"})", K::UnknownVariant,
       "expected one of `window`, `monitor`, `none`"},
      {R"("window")", K::InvalidType, "expected internally tagged enum Target"},
      {R"(null)", K::InvalidType, "expected internally tagged enum Target"},
      {R"({"kind":"window","source_name":"s","source_name":"t"})", K::DuplicateField,
       "duplicate field `source_name`"},
      {R"({"kind":"window"})", K::MissingField, "missing field `source_name`"},
      {R"({"kind":"window","source_name":"s","junk":[1,]})", K::Syntax},
  });
}

TEST(JsonEnum, HeldInternallyTaggedEnumAcceptsVariantIndex) {
  // Device is held two levels deep here, and in that position its tag may also be a variant index.
  // Index 2 is refused by value, and -1 by type.
  check_cases<Input>({
      {R"({"kind":"input_device","device":{"mode":"id","id":"mic"}})", {}},
      {R"({"kind":"input_device","device":{"mode":1,"id":"mic"}})", {}},
      {R"({"kind":"input_device","device":[1,"mic"]})", {}},
      {R"({"kind":"input_device","device":[0]})", {}},
      {R"({"kind":"input_device","device":{"mode":2}})", K::InvalidValue,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":"input_device","device":{"mode":-1}})", K::InvalidType,
       "expected variant identifier"},
      {R"({"kind":"input_device","device":["id"]})", K::InvalidLength,
       "expected struct variant Device::Id with 1 element"},
      {R"({"kind":"input_device","device":"auto"})", K::InvalidType,
       "expected internally tagged enum Device"},
      {R"({"kind":1,"device":{"mode":"auto"}})", K::InvalidType, "expected variant identifier"},
  });
  // The tag arrives after the field it selects; index 1 picks DeviceId, so "mic" must land in its
  // id.
  auto r = from_text<Input>(R"({"kind":"input_device","device":{"id":"mic","mode":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<DeviceId>(std::get<InputDevice>(*r).device).id, "mic");
}

TEST(JsonEnum, AdjacentlyTaggedForms) {
  // Wraps each MonitorSetting text in a full monitor Target line, so every form below is read
  // while held inside an internally tagged enum.
  auto monitor = [](std::string_view m) {
    return std::string(R"({"kind":"monitor","source_name":"s","method":"auto","monitor":)") +
           std::string(m) + "}";
  };
  struct AdjacentCase {
    std::string_view monitor;
    std::optional<ErrorKind> kind;
    std::string_view text = "";
  };
  // A unit alternative allows missing or null content, and other keys are skipped. A "target" tag
  // needs its content. Duplicate tag or content keys are refused, and the array form must have
  // exactly two elements with a name or an index first.
  const AdjacentCase cases[] = {
      {R"({"mode":"auto"})", {}},
      {R"({"mode":"auto","target":null})", {}},
      {R"({"target":null,"mode":"auto"})", {}},
      {R"({"mode":"auto","other":[1]})", {}},
      {R"({"mode":{"auto":null}})", {}},
      {R"({"mode":"auto","target":{}})", K::InvalidType, "unit variant MonitorSetting::Auto"},
      {R"({"mode":"target","target":{"index":1,"device_id":"d"}})", {}},
      {R"({"target":[1,"d"],"mode":"target"})", {}},
      {R"({"mode":"target"})", K::MissingField, "missing field `target`"},
      {R"({})", K::MissingField, "missing field `mode`"},
      {R"({"target":null})", K::MissingField, "missing field `mode`"},
      {R"({"mode":"auto","mode":"auto"})", K::DuplicateField, "duplicate field `mode`"},
      {R"({"mode":"auto","target":null,"target":null})", K::DuplicateField,
       "duplicate field `target`"},
      {R"({"mode":"x"})", K::UnknownVariant, "expected `auto` or `target`"},
      {R"({"mode":1})", K::InvalidType},
      {R"(["target",{"index":1,"device_id":"d"}])", {}},
      {R"([1,{"index":1,"device_id":"d"}])", {}},
      {R"([2,null])", K::InvalidValue, "variant index 0 <= i < 2"},
      {R"(["auto"])", K::InvalidLength,
       "invalid length 1, expected adjacently tagged enum MonitorSetting"},
      {R"([])", K::InvalidLength, "invalid length 0"},
      {R"(["auto",null,1])", K::InvalidLength},
      {R"([{"auto":null},null])", K::InvalidType, "variant identifier"},
      {R"("auto")", K::InvalidType, "expected adjacently tagged enum MonitorSetting"},
  };
  // Follows check_cases, but reports the built line rather than the bare setting text.
  for (const auto& c : cases) {
    std::string line = monitor(c.monitor);
    auto r = from_text<Target>(line);
    if (!c.kind) {
      EXPECT_TRUE(r) << line << " -> " << r.error().message();
    } else if (r) {
      ADD_FAILURE() << line << " was accepted";
    } else {
      EXPECT_EQ(r.error().kind, *c.kind) << line << " -> " << r.error().message();
      EXPECT_NE(r.error().description.find(c.text), std::string::npos)
          << line << " -> " << r.error().message();
    }
  }
}

TEST(JsonRecord, StrictRecordRefusesUnknownKeys) {
  // Recognized keys in a strict record read normally, but one extra key refuses the whole object.
  check_cases<Encoder>({
      {R"({"id":"x","bitrate":5})", {}},
      {R"({"id":"x","bitrate":5,"extra":1})", K::UnknownField,
       "unknown field `extra`, expected `id` or `bitrate`"},
  });
}

TEST(JsonRecord, DefaultedFieldMayBeLeftOffTheArray) {
  // Only the trailing defaulted field may be left off; an empty array still lacks the url, and the
  // error still names two elements.
  check_cases<Whip>({
      {R"(["u"])", {}},
      {R"(["u",null])", {}},
      {R"(["u","t"])", {}},
      {R"([])", K::InvalidLength, "expected struct Whip with 2 elements"},
      {R"({"url":"u"})", {}},
  });
}

TEST(JsonWrite, CompactFormsOfEveryShape) {
  // Fails the test if writing fails, and returns whatever was written so each line can compare it
  // whole.
  auto write = [](const auto& value) {
    std::string out;
    EXPECT_TRUE(append_json(out, value));
    return out;
  };
  // The tag is written first, then fields in description order, with the adjacent setting written
  // as {"mode":...} and no content key for a unit alternative.
  EXPECT_EQ(write(Target{MonitorSource{"s", MonitorAuto{}, Method::Wgc}}),
            R"({"kind":"monitor","source_name":"s","monitor":{"mode":"auto"},"method":"wgc"})");
  EXPECT_EQ(write(MonitorSetting{MonitorTarget{7, "d"}}),
            R"({"mode":"target","target":{"index":7,"device_id":"d"}})");
  EXPECT_EQ(write(Target{WindowSource{"s", std::nullopt}}),
            R"({"kind":"window","source_name":"s","window":null})");
  EXPECT_EQ(write(Target{NoSource{}}), R"({"kind":"none"})");
  EXPECT_EQ(write(Input{InputDevice{DeviceId{"m"}}}),
            R"({"kind":"input_device","device":{"mode":"id","id":"m"}})");
  EXPECT_EQ(write(Command{Ping{}}), R"("ping")");
  EXPECT_EQ(write(Command{Named{"n"}}), R"({"named":"n"})");
  // The absent token is omitted rather than written as null, unlike the optional window above.
  EXPECT_EQ(write(Whip{"u", std::nullopt}), R"({"url":"u"})");
  EXPECT_EQ(write(Whip{"u", "t"}), R"({"url":"u","bearer_token":"t"})");
  EXPECT_EQ(write(Revision{3}), "3");
  // Integral doubles keep ".0", very large or small ones use a short exponent, and -0.0 keeps its
  // sign.
  EXPECT_EQ(write(std::vector<double>{1.0, 0.25, 1e16, 1.5e-7, 123456.0, -0.0, 1e300}),
            "[1.0,0.25,1e16,1.5e-7,123456.0,-0.0,1e300]");
  // Infinity has no JSON form, so it is written as null.
  EXPECT_EQ(write(std::vector<double>{std::numeric_limits<double>::infinity()}), "[null]");
  // Quote, backslash, control characters and newline are escaped. Slash, 0x7f and valid UTF-8 pass
  // through unchanged.
  EXPECT_EQ(write(std::string("q\"b\\s/\x01\x7f\n\xc3\xa9")),
            "\"q\\\"b\\\\s/\\u0001\x7f\\n\xc3\xa9\"");
  std::string out;
  // A path that is not valid UTF-8 makes writing fail with an error and no JSON text.
  auto bad = append_json(out, std::filesystem::path("bad\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

TEST(JsonEnum, StructHoldingAVariantIsAnEnumeration) {
  std::string out;
  // A non-unit alternative is written as a single-key object around its payload.
  ASSERT_TRUE(append_json(out, Event{Event::Started{"r1"}}));
  EXPECT_EQ(out, R"({"started":{"recording":"r1"}})");
  EXPECT_EQ(debug_text(Event{Event::Started{"r1"}}), R"(Started { recording: "r1" })");
  // The unit alternative reads from its bare name and selects index 1.
  auto back = from_text<Event>(R"("stopped")");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value.index(), 1u);
}

TEST(JsonDebug, TextsFollowTheDebugLayout) {
  // An alternative holding a record is shown as Name(Record { ... }), and unit alternatives by
  // their enumerator name.
  EXPECT_EQ(
      debug_text(Target{MonitorSource{"s", MonitorTarget{1, "d"}, Method::Dxgi}}),
      R"(Monitor(MonitorSource { source_name: "s", monitor: Target(MonitorTarget { index: 1, device_id: "d" }), method: Dxgi }))");
  // A variant_fields payload is shown as the alternative's own struct, with no extra wrapping.
  EXPECT_EQ(debug_text(Input{InputDevice{DeviceAuto{}}}), "InputDevice { device: Auto }");
  EXPECT_EQ(debug_text(Command{Named{"a\tb\"\x01"}}), R"(Named("a\tb\"\u{1}"))");
  EXPECT_EQ(debug_text(Revision{3}), "Revision(3)");
  EXPECT_EQ(debug_text(std::string("\0\r\\ \xc2\xa0\xe2\x80\x8b\xc3\xa9", 11)),
            "\"\\0\\r\\\\ \\u{a0}\\u{200b}\xc3\xa9\"");
  // The secret field shows whether a value is present but never its text.
  EXPECT_EQ(debug_text(Whip{"u", "secret"}), R"(Whip { url: "u", bearer_token: Some(***) })");
  EXPECT_EQ(debug_text(Whip{"u", std::nullopt}), R"(Whip { url: "u", bearer_token: None })");
  EXPECT_EQ(debug_text(std::vector<double>{2.0, 0.25, 1e16, 2.5e-5}), "[2.0, 0.25, 1e16, 2.5e-5]");
  EXPECT_EQ(debug_text(std::vector<std::uint32_t>{}), "[]");
}

// A bare name where a variant with fields is required names that variant in full, read
// directly or held.
TEST(JsonEnum, ABareNameOfAVariantWithFieldsNamesTheVariant) {
  // Both the direct reading and the held reading must produce this exact wording.
  const std::string expected = "invalid type: unit variant, expected struct variant Command::Fetch";
  auto direct = from_text<Command>(R"("fetch")");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().description, expected);
  // Column 7 is the closing quote of "fetch", where the bare name ends.
  EXPECT_EQ(direct.error().message(), expected + " at line 1 column 7");
  // Builds held content by hand, so from_content is tested without any text and with no position.
  Content bare;
  bare.type = Content::Type::String;
  bare.s = "fetch";
  auto held = from_content<Command>(bare);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().description, expected);
  Content number;
  number.type = Content::Type::U64;
  // A map whose only entry is "fetch" holding a U64 left at its default value; the error reports
  // it as integer `0`.
  auto wrapped = from_content<Command>(Content{
      Content::Type::Map, false, 0, 0, 0, "", {}, {ContentEntry{"fetch", number}}, std::nullopt});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().description,
            "invalid type: integer `0`, expected struct variant Command::Fetch");
}

// The log form of a failure keeps its kind, wording and position but shows no text of the
// line: a client may send a token or a key in any place.
TEST(JsonErrors, TheLogMessageWithholdsTheTextsOfTheLine) {
  struct LogCase {
    // The line to read, which error_of variant reads it, and the two expected renderings.
    std::string_view text;
    std::optional<ReadError> (*read)(std::string_view);
    std::string_view message;      // as the reader reports it
    std::string_view log_message;  // as a log shows it
  };
  // Any quoted text from the line, whether a value, a variant name or a field name, becomes a byte
  // count. Expected lists, kinds and positions stay, and messages that quote nothing are
  // unchanged.
  const LogCase cases[] = {
      {R"("s3cret")", error_of<Request>,
       "invalid type: string \"s3cret\", expected struct Request at line 1 column 8",
       "invalid type: string <6 bytes withheld>, expected struct Request at line 1 column 8"},
      {R"(["x",null,"s3cret"])", error_of<Request>,
       "invalid type: string \"s3cret\", expected u64 at line 1 column 18",
       "invalid type: string <6 bytes withheld>, expected u64 at line 1 column 18"},
      {R"({"s3cret":null})", error_of<Command>,
       "unknown variant `s3cret`, expected one of `ping`, `fetch`, `named` at line 1 column 9",
       "unknown variant <6 bytes withheld>, expected one of `ping`, `fetch`, `named` at line 1 "
       "column 9"},
      {R"({"kind":"s3cret"})", error_of<Target>,
       "unknown variant `s3cret`, expected one of `window`, `monitor`, `none` at line 1 column 16",
       "unknown variant <6 bytes withheld>, expected one of `window`, `monitor`, `none` at line "
       "1 column 16"},
      {R"({"kind":"window","source_name":"s3cret!","window":"s3cret"})", error_of<Target>,
       "invalid type: string \"s3cret\", expected struct WindowTarget at line 1 column 59",
       "invalid type: string <6 bytes withheld>, expected struct WindowTarget at line 1 column 59"},
      {R"({"id":"e","s3cret":1})", error_of<Encoder>,
       "unknown field `s3cret`, expected `id` or `bitrate` at line 1 column 18",
       "unknown field <6 bytes withheld>, expected `id` or `bitrate` at line 1 column 18"},
      {R"({"format":"s3cret","timeout_ms":1,})", error_of<Request>,
       "trailing comma at line 1 column 35", "trailing comma at line 1 column 35"},
  };
  // Each case checks both renderings of the same error, so they must differ only where text is
  // withheld.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto error = c.read(c.text);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(error->log_message(), c.log_message);
  }
}

TEST(JsonErrors, PositionIsLineAndColumn) {
  auto r = from_text<Request>("{\"format\":\"x\",\n\"timeout_ms\":\"5\"}");
  ASSERT_FALSE(r);
  // The line is also available as a field of the error, not only inside the message.
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().message(), "invalid type: string \"5\", expected u64 at line 2 column 16");
}

}  // namespace
}  // namespace tolvar_transport::json
