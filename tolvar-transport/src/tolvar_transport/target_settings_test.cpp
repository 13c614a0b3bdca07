/*
 * Drives the TargetSettings reader and writer through table-driven cases. Each Accepted pair holds
 * an input text and the canonical object text that reading it and then writing the result must
 * give. Each Refused entry holds an input, the ErrorKind the reader must report and the expected
 * message. The tables cover the three target kinds, tag placement, the array form, the adjacently
 * tagged monitor choice, the 64-bit monitor index and the enumeration forms. Two further tests
 * check a parsed zero index and the debug text.
 */
#include "tolvar_transport/target_settings.h"

#include <gtest/gtest.h>

#include "tolvar_transport/read_case_test_util.h"

namespace tolvar_transport {
namespace {

using json::ErrorKind;
using testing_util::Accepted;
using testing_util::Refused;

// The canonical texts list every member in field order with the kind tag first. Each maps to
// itself in the accepted table, which shows the writer reproduces it exactly.
constexpr std::string_view kMonitorAuto =
    R"({"kind":"monitor","source_name":"s","monitor":{"mode":"auto"},"method":"dxgi",)"
    R"("capture_cursor":true,"compatibility":false,"force_sdr":false})";
// The index is the largest 64-bit unsigned value; the MonitorIndexCoversTheFullUnsignedRange test
// checks the other end at zero.
constexpr std::string_view kMonitorTarget =
    R"({"kind":"monitor","source_name":"s","monitor":{"mode":"target","target":{"index":18446744073709551615,"device_id":"DP-1"}},)"
    R"("method":"auto","capture_cursor":false,"compatibility":false,"force_sdr":true})";
// window is null, which is how an empty optional is written.
constexpr std::string_view kWindowNone =
    R"({"kind":"window","source_name":"w","window":null,"method":"bitblt","priority":"class",)"
    R"("capture_cursor":true,"compatibility":false,"client_area":true,"force_sdr":false,"capture_audio":false})";
// Most enumerations are set away from their defaults, so each of these wire names is read and
// written back.
constexpr std::string_view kGame =
    R"({"kind":"game","source_name":"g","mode":"window","window":{"title":"T","class":"C","exe":"e.exe"},)"
    R"("priority":"exe","sli_compatibility":false,"capture_cursor":true,"allow_transparency":false,)"
    R"("premultiplied_alpha":false,"limit_framerate":true,"capture_overlays":false,"anti_cheat_hook":true,)"
    R"("hook_rate":"fastest","rgb10a2_space":"rec2100_pq","capture_audio":false})";

// After the four identity cases, the entries reach the same canonical texts from other forms. The
// first sends a priority to a monitor target, which has no such member, so it is skipped along
// with the zzz value despite that value's nesting.
const std::vector<Accepted> kAccepted = {
    {kMonitorAuto, kMonitorAuto},
    {kMonitorTarget, kMonitorTarget},
    {kWindowNone, kWindowNone},
    {kGame, kGame},
    // The tag may stand last; keys no record has are skipped and not written back.
    {R"({"source_name":"s","monitor":{"mode":"auto"},"method":"dxgi","priority":"exe","capture_cursor":true,)"
     R"("zzz":[1,{"a":[]}],"compatibility":false,"force_sdr":false,"kind":"monitor"})",
     kMonitorAuto},
    // An absent window and a null one both mean none.
    {R"({"kind":"window","source_name":"w","method":"bitblt","priority":"class","capture_cursor":true,)"
     R"("compatibility":false,"client_area":true,"force_sdr":false,"capture_audio":false})",
     kWindowNone},
    // Array form: the tag, then all 14 members in declaration order.
    {R"(["game","g","window",["T","C","e.exe"],"exe",false,true,false,false,true,false,true,"fastest",)"
     R"("rec2100_pq",false])",
     kGame},
    // The monitor choice: target before mode, content null for auto, extra keys, arrays, indexes.
    {R"({"kind":"monitor","source_name":"s","monitor":{"x":1,"target":{"device_id":"DP-1","index":18446744073709551615},)"
     R"("mode":"target"},"method":"auto","capture_cursor":false,"compatibility":false,"force_sdr":true})",
     kMonitorTarget},
    {R"({"kind":"monitor","source_name":"s","monitor":[1,[18446744073709551615,"DP-1"]],)"
     R"("method":"auto","capture_cursor":false,"compatibility":false,"force_sdr":true})",
     kMonitorTarget},
    {R"({"kind":"monitor","source_name":"s","monitor":{"mode":"auto","target":null},"method":"dxgi",)"
     R"("capture_cursor":true,"compatibility":false,"force_sdr":false})",
     kMonitorAuto},
    {R"({"kind":"monitor","source_name":"s","monitor":[0,null],"method":"dxgi",)"
     R"("capture_cursor":true,"compatibility":false,"force_sdr":false})",
     kMonitorAuto},
    {R"({"kind":"monitor","source_name":"s","monitor":{"mode":{"auto":null}},"method":{"dxgi":{}},)"
     R"("capture_cursor":true,"compatibility":false,"force_sdr":false})",
     kMonitorAuto},
    {R"({"kind":"monitor","source_name":"s","monitor":{"mode":"auto"},"method":{"dxgi":null},)"
     R"("capture_cursor":true,"compatibility":false,"force_sdr":false})",
     kMonitorAuto},
};

// A monitor target with `monitor` (or `method`) replaced.
std::string monitor_with(std::string_view monitor, std::string_view method = R"("auto")") {
  // The fragments are inserted verbatim, so monitor and method may be any JSON text. Every other
  // member is present, so the inserted part is the only thing at fault.
  return std::string(R"({"kind":"monitor","source_name":"s","monitor":)") + std::string(monitor) +
         R"(,"method":)" + std::string(method) +
         R"(,"capture_cursor":false,"compatibility":false,"force_sdr":false})";
}

std::vector<Refused> refused_cases() {
  // A valid MonitorTarget object spliced into several monitor cases, so that only the tag and key
  // structure around it are at fault.
  const std::string target = R"({"index":1,"device_id":"d"})";
  // Several entries show that the first fault met while reading is the one reported. A wrongly
  // typed window or capture_cursor is reported even though required members are still missing. The
  // eight-element monitor array is refused because the tag plus six members make seven.
  return {
      {R"("monitor")", ErrorKind::InvalidType,
       R"(invalid type: string "monitor", expected internally tagged enum TargetSettings)"},
      {R"({"kind":"Monitor"})", ErrorKind::UnknownVariant,
       "unknown variant `Monitor`, expected one of `window`, `monitor`, `game`"},
      {R"({"kind":1})", ErrorKind::InvalidType,
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"source_name":"s","monitor":{"mode":"auto"},"method":"dxgi","capture_cursor":true,)"
       R"("compatibility":false,"force_sdr":false})",
       ErrorKind::MissingField, "missing field `kind`"},
      {"[]", ErrorKind::MissingField, "missing field `kind`"},
      {R"({"kind":"monitor","kind":"monitor"})", ErrorKind::DuplicateField,
       "duplicate field `kind`"},
      {R"({"kind":"window","source_name":"w","window":null,"method":"bitblt","priority":"class",)"
       R"("capture_cursor":true,"compatibility":false,"client_area":true,"force_sdr":false})",
       ErrorKind::MissingField, "missing field `capture_audio`"},
      {R"({"kind":"window","source_name":"w","source_name":"w"})", ErrorKind::DuplicateField,
       "duplicate field `source_name`"},
      {R"(["game","g","window",null,"exe",false,true,false,false,true,false,true,"fastest","srgb"])",
       ErrorKind::InvalidLength,
       "invalid length 13, expected struct GameSourceSettings with 14 elements"},
      {R"(["monitor","s",{"mode":"auto"},"auto",false,false,false,1])", ErrorKind::InvalidLength,
       ""},
      {R"({"kind":"window","source_name":"w","window":"T","method":"bitblt"})",
       ErrorKind::InvalidType, R"(invalid type: string "T", expected struct WindowTarget)"},
      {R"({"kind":"window","source_name":"w","window":["T","C"]})", ErrorKind::InvalidLength,
       "invalid length 2, expected struct WindowTarget with 3 elements"},
      {R"({"kind":"monitor","capture_cursor":1})", ErrorKind::InvalidType,
       "invalid type: integer `1`, expected a boolean"},
      // The monitor choice.
      {monitor_with(R"("auto")"), ErrorKind::InvalidType,
       R"(invalid type: string "auto", expected adjacently tagged enum MonitorTargetSetting)"},
      {monitor_with(R"({"mode":"auto","target":{}})"), ErrorKind::InvalidType,
       "invalid type: map, expected unit variant MonitorTargetSetting::Auto"},
      {monitor_with(R"({"mode":"target"})"), ErrorKind::MissingField, "missing field `target`"},
      {monitor_with("{}"), ErrorKind::MissingField, "missing field `mode`"},
      {monitor_with(R"({"target":)" + target + "}"), ErrorKind::MissingField,
       "missing field `mode`"},
      {monitor_with(R"({"mode":"target","target":)" + target + R"(,"mode":"auto"})"),
       ErrorKind::DuplicateField, "duplicate field `mode`"},
      {monitor_with(R"({"target":)" + target + R"(,"target":null})"), ErrorKind::DuplicateField,
       "duplicate field `target`"},
      {monitor_with(R"({"mode":"fixed"})"), ErrorKind::UnknownVariant,
       "unknown variant `fixed`, expected `auto` or `target`"},
      {monitor_with(R"(["auto"])"), ErrorKind::InvalidLength,
       "invalid length 1, expected adjacently tagged enum MonitorTargetSetting"},
      {monitor_with(R"([2,null])"), ErrorKind::InvalidValue,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {monitor_with(R"(["auto",null,null])"), ErrorKind::InvalidLength, ""},
      {monitor_with(R"({"mode":"target","target":{"index":-1,"device_id":"d"}})"),
       ErrorKind::InvalidValue, "invalid value: integer `-1`, expected u64"},
      {monitor_with(R"({"mode":"target","target":{"index":1.0,"device_id":"d"}})"),
       ErrorKind::InvalidType, "invalid type: floating point `1.0`, expected u64"},
      {monitor_with(R"({"mode":"target","target":{"index":1e2,"device_id":"d"}})"),
       ErrorKind::InvalidType, "invalid type: floating point `100.0`, expected u64"},
      {monitor_with(R"({"mode":"target","target":"DP-1"})"), ErrorKind::InvalidType,
       R"(invalid type: string "DP-1", expected struct MonitorTarget)"},
      // The capture method, a variant name.
      {monitor_with(R"({"mode":"auto"})", R"({"dxgi":1})"), ErrorKind::InvalidType, ""},
      {monitor_with(R"({"mode":"auto"})", "{}"), ErrorKind::InvalidValue, ""},
      {monitor_with(R"({"mode":"auto"})", R"({"dxgi":null,"wgc":null})"), ErrorKind::InvalidValue,
       ""},
      {monitor_with(R"({"mode":"auto"})", "1"), ErrorKind::InvalidType, ""},
      {monitor_with(R"({"mode":"auto"})", R"("DXGI")"), ErrorKind::UnknownVariant,
       "unknown variant `DXGI`, expected one of `auto`, `dxgi`, `wgc`"},
  };
}

// Each case reads its input as TargetSettings and compares the rewritten text with the canonical
// form.
TEST(TargetSettingsRead, AcceptsEachFormAndWritesTheCanonicalObject) {
  for (const auto& c : kAccepted) testing_util::expect_accepted<TargetSettings>(c);
}

TEST(TargetSettingsRead, RefusesWithTheExpectedKindAndText) {
  for (const auto& c : refused_cases()) {
    testing_util::expect_refused<TargetSettings>(c);
  }
}

// The upper end of the range is covered by kMonitorTarget. Here the array form [0,""] checks that
// a zero index and an empty device_id are kept as ordinary values.
TEST(TargetSettingsRead, MonitorIndexCoversTheFullUnsignedRange) {
  auto zero = json::from_text<TargetSettings>(monitor_with(R"({"mode":"target","target":[0,""]})"));
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  // std::get throws if a different alternative was read, which the test reports as a failure.
  const auto& monitor = std::get<MonitorSourceSettings>(*zero).monitor;
  EXPECT_EQ(std::get<MonitorTarget>(monitor), (MonitorTarget{0, ""}));
}

// Debug text names the chosen alternative, such as Monitor, around its record. It shows the
// monitor choice as Target(...), a present optional as Some(...), and a unit alternative as its
// bare name with no tag key.
TEST(TargetSettingsDebug, ShowsTheVariantAroundItsRecordAndNoTagKey) {
  TargetSettings target = MonitorSourceSettings{
      "s", MonitorTarget{1, "DP-1"}, MonitorCaptureMethod::Wgc, true, false, false};
  EXPECT_EQ(json::debug_text(target),
            R"(Monitor(MonitorSourceSettings { source_name: "s", monitor: Target(MonitorTarget )"
            R"({ index: 1, device_id: "DP-1" }), method: Wgc, capture_cursor: true, )"
            R"(compatibility: false, force_sdr: false }))");
  // All other members keep their defaults, so only the two changed fields are searched for rather
  // than matching the whole text.
  GameSourceSettings game;
  game.window = GameWindowTarget{"T", "C", "e"};
  game.rgb10a2_space = Rgb10a2Space::Rec2100Pq;
  const std::string text = json::debug_text(TargetSettings{game});
  EXPECT_NE(text.find(R"(window: Some(GameWindowTarget { title: "T", class: "C", exe: "e" }))"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("rgb10a2_space: Rec2100Pq"), std::string::npos) << text;
  EXPECT_EQ(json::debug_text(MonitorTargetSetting{monitor_target_setting::Auto{}}), "Auto");
}

}  // namespace
}  // namespace tolvar_transport
