/*
 * Tests how a SceneStatus and its SourceStatus entries come out as JSON and as debug text. The
 * `write` helper serializes through json::append_json, and `held` parses settings text into
 * json::Content to embed in a source. The expected strings fix the rules: role becomes a lowercase
 * string, and a Hooked hook becomes an object while Unsupported and Unhooked become bare strings.
 * Settings are copied as nested JSON, escapes included.
 */
#include "tolvar_transport/scene_status.h"

#include <gtest/gtest.h>

#include <string>

#include "tolvar_transport/json/content_text.h"

namespace tolvar_transport {
namespace {

template <class T>
std::string write(const T& value) {
  std::string out;
  // EXPECT rather than ASSERT, so a failed write still returns whatever text was appended for the
  // comparison to show.
  EXPECT_TRUE(json::append_json(out, value).has_value());
  return out;
}

json::Content held(std::string_view text) {
  auto value = json::content_from_text(text);
  EXPECT_TRUE(value.has_value());
  // On a parse failure the test is already marked failed and goes on with empty content.
  return value.value_or(json::Content{});
}

TEST(SceneStatusJson, WritesSourcesWithHookStatesAndSettingsAsObjects) {
  SceneStatus status{
      1765540000000,
      {SourceStatus{"xcomposite_input", "window", SourceRole::Target, 800, 600, true, true,
                    hook_status::Hooked{"Terminal", "XTerm", "xterm"},
                    held(R"({"capture_window":"1\r\nxterm","nested":{"list":[1,2.5,null]}})")},
       SourceStatus{"pulse_output_capture", "desk", SourceRole::Audio, 0, 0, true, false,
                    hook_status::Unsupported{}, held("{}")},
       SourceStatus{"xcomposite_input", "w2", SourceRole::Target, 0, 0, false, false,
                    hook_status::Unhooked{}, held("{}")}}};
  // The escaped `\r\n` inside the settings string must come out unchanged, and the nested list
  // keeps 1, 2.5 and null in order.
  EXPECT_EQ(
      write(status),
      R"({"read_at_unix_ms":1765540000000,"sources":[{"kind":"xcomposite_input","name":"window",)"
      R"("role":"target","width":800,"height":600,"active":true,"showing":true,)"
      R"("hook":{"hooked":{"title":"Terminal","class":"XTerm","executable":"xterm"}},)"
      R"("settings":{"capture_window":"1\r\nxterm","nested":{"list":[1,2.5,null]}}},)"
      R"({"kind":"pulse_output_capture","name":"desk","role":"audio","width":0,"height":0,)"
      R"("active":true,"showing":false,"hook":"unsupported","settings":{}},)"
      R"({"kind":"xcomposite_input","name":"w2","role":"target","width":0,"height":0,)"
      R"("active":false,"showing":false,"hook":"unhooked","settings":{}}]})");
}

TEST(SceneStatusDebug, ShowsHookVariantsAndSettingsAsAJsonValue) {
  SourceStatus source{"k",
                      "n",
                      SourceRole::Audio,
                      1,
                      2,
                      false,
                      true,
                      hook_status::Hooked{"t", "c", "e"},
                      held(R"({"a":true})")};
  // Settings show as a typed JSON value (Object, Bool) rather than as raw text.
  EXPECT_EQ(json::debug_text(source),
            R"(SourceStatus { kind: "k", name: "n", role: Audio, width: 1, height: 2, )"
            R"(active: false, showing: true, hook: Hooked { title: "t", class: "c", )"
            R"(executable: "e" }, settings: Object {"a": Bool(true)} })");
  // A hook variant with no fields shows as its bare name.
  EXPECT_EQ(json::debug_text(HookStatus{hook_status::Unhooked{}}), "Unhooked");
}

}  // namespace
}  // namespace tolvar_transport
