// The state of the prepared scene's sources, carried by the `scene_status` body and inside a
// prepared scene. Built by the recording core; only ever written.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tolvar_transport/json/codec.h"
#include "tolvar_transport/json/content.h"

namespace tolvar_transport {

enum class SourceRole { Target, Audio };

namespace hook_status {
// The source offers no hook query.
struct Unsupported {};
// The source has a hook query and is not hooked to any window.
struct Unhooked {};
struct Hooked {
  std::string title;
  std::string class_name;  // wire name "class"
  std::string executable;
};
}  // namespace hook_status
using HookStatus =
    std::variant<hook_status::Unsupported, hook_status::Unhooked, hook_status::Hooked>;

struct SourceStatus {
  std::string kind;  // libobs source type identifier, such as "xcomposite_input"
  std::string name;
  SourceRole role = SourceRole::Target;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool active = false;
  bool showing = false;
  HookStatus hook;
  // The source's current libobs settings, as the JSON object libobs gives, written as held
  // (json::content_from_text reads libobs's text into it).
  json::Content settings;
};

struct SceneStatus {
  std::uint64_t read_at_unix_ms = 0;
  std::vector<SourceStatus> sources;  // the capture target first, then the audio sources
};

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<SourceRole> {
  static constexpr auto desc = external_enum<SourceRole>("SourceRole", {"target", "audio"});
};
template <>
struct Json<hook_status::Hooked> {
  using S = hook_status::Hooked;
  static constexpr auto desc =
      variant_fields(field("title", &S::title), field("class", &S::class_name),
                     field("executable", &S::executable));
};
template <>
struct Json<HookStatus> {
  static constexpr auto desc =
      external_enum<HookStatus>("HookStatus", {"unsupported", "unhooked", "hooked"});
};
template <>
struct Json<SourceStatus> {
  using S = SourceStatus;
  static constexpr auto desc = record(
      "SourceStatus", field("kind", &S::kind), field("name", &S::name), field("role", &S::role),
      field("width", &S::width), field("height", &S::height), field("active", &S::active),
      field("showing", &S::showing), field("hook", &S::hook), field("settings", &S::settings));
};
template <>
struct Json<SceneStatus> {
  static constexpr auto desc =
      record("SceneStatus", field("read_at_unix_ms", &SceneStatus::read_at_unix_ms),
             field("sources", &SceneStatus::sources));
};

}  // namespace tolvar_transport::json
