/*
 * Reads libobs property lists into owned ObsPropertyMap records. properties_by_id fetches a type's
 * list in one job on the OBS thread and adopts it into an ObsPtr whose release destroys it;
 * read_properties then walks it with collect_properties in a second job there. The walk hands each
 * named property's kind code to read_property, which reads the common name and description and
 * dispatches to one reader per kind. Each reader checks the kind again and converts libobs's C
 * enum codes by range, so a bad code fails that one property and never the whole map.
 */
#include "lumbra/data/properties/properties.h"

#include <obs/obs.h>

#include <utility>

#include "log.h"
#include "lumbra/release_guard.h"
#include "lumbra/utils/obs_call.h"
#include "lumbra/utils/obs_string.h"
#include "lumbra/utils/utf8.h"

namespace lumbra {
namespace {

// Log target of the per-property trace in collect_properties.
constexpr std::string_view kTarget = "lumbra::data::properties";

using PropertyResult = std::expected<ObsProperty, ObsWrapperError>;

// A null pointer gives the empty string instead of being decoded; any other text goes through
// lossy_utf8.
std::string lossy_or_empty(const char* text) {
  return text ? lossy_utf8(text) : std::string();
}

// Both a null pointer and text that strict_utf8 rejects give the empty string, so callers cannot
// tell absent from undecodable text; used for number suffixes and list item names.
std::string strict_or_empty(const char* text) {
  if (text == nullptr) return {};
  auto strict = strict_utf8(text);
  return strict ? std::move(*strict) : std::string();
}

// libobs hands its enumerations as C enums; a code outside our range fails the read.
template <typename E>
std::expected<E, ObsWrapperError> to_enum(int code, int max, std::string_view message) {
  // The range is inclusive and assumes E's values run contiguously from 0: with max 2, codes 0, 1
  // and 2 convert, while -1 or 3 fail with EnumConversionError carrying `message`.
  if (code < 0 || code > max) {
    return std::unexpected(ObsWrapperError::EnumConversionError(std::string(message)));
  }
  return static_cast<E>(code);
}

std::expected<void, ObsWrapperError> check_kind(obs_property_t* property, ObsPropertyKind kind,
                                                std::string_view kind_name) {
  // The comparison relies on ObsPropertyKind's values matching libobs's type codes; a reader
  // reached with a mismatched property fails with InvocationError naming the expected kind.
  if (obs_property_get_type(property) != static_cast<int>(kind)) {
    return std::unexpected(
        ObsWrapperError::InvocationError("Property is not of type " + std::string(kind_name)));
  }
  return {};
}

std::expected<ObsPropertyCommon, ObsWrapperError> read_name_and_description(
    obs_property_t* property) {
  // A null name fails the property with NullPointer, while a null description only leaves
  // `description` as nullopt.
  const char* name = obs_property_name(property);
  if (name == nullptr) {
    return std::unexpected(ObsWrapperError::NullPointer("Property name pointer is null"));
  }
  ObsPropertyCommon common{lossy_utf8(name), std::nullopt};
  if (const char* description = obs_property_description(property)) {
    common.description = lossy_utf8(description);
  }
  return common;
}

// The getters come in as function pointers so one body serves both Int (int32) and Float (double);
// min, max and step are cast to T. The number type is checked inline instead of with to_enum so
// the error message can carry the property's name; only 0 (Scroller) and 1 (Slider) pass.
template <typename T, typename Min, typename Max, typename Step, typename Suffix, typename Type>
std::expected<ObsNumberProperty<T>, ObsWrapperError> read_number(ObsPropertyCommon common,
                                                                 obs_property_t* p, Min min,
                                                                 Max max, Step step, Suffix suffix,
                                                                 Type type) {
  ObsNumberProperty<T> record;
  // Assigns into the base subobject, filling the name and description of the derived record.
  static_cast<ObsPropertyCommon&>(record) = std::move(common);
  record.min = static_cast<T>(min(p));
  record.max = static_cast<T>(max(p));
  record.step = static_cast<T>(step(p));
  record.suffix = strict_or_empty(suffix(p));
  const int number_type = type(p);
  if (number_type < 0 || number_type > 1) {
    return std::unexpected(
        ObsWrapperError::EnumConversionError("ObsNumberType for property " + record.name));
  }
  record.number_type = static_cast<ObsNumberType>(number_type);
  return record;
}

std::expected<ObsTextProperty, ObsWrapperError> read_text(ObsPropertyCommon common,
                                                          obs_property_t* p) {
  if (auto checked = check_kind(p, ObsPropertyKind::Text, "Text"); !checked) {
    return std::unexpected(checked.error());
  }
  ObsTextProperty record;
  static_cast<ObsPropertyCommon&>(record) = std::move(common);
  // The info type (0 to 2) is converted before the text type (0 to 3); whichever is out of range
  // first fails the property.
  auto info_type =
      to_enum<ObsTextInfoType>(obs_property_text_info_type(p), 2,
                               "Failed to convert text_info_type to enum ObsTextInfoType");
  if (!info_type) return std::unexpected(info_type.error());
  auto text_type = to_enum<ObsTextType>(obs_property_text_type(p), 3,
                                        "Failed to convert text_type to enum ObsTextType");
  if (!text_type) return std::unexpected(text_type.error());
  record.text_info_type = *info_type;
  record.text_type = *text_type;
  record.monospace = obs_property_text_monospace(p);
  record.word_wrap = obs_property_text_info_word_wrap(p);
  return record;
}

std::expected<ObsPathProperty, ObsWrapperError> read_path(ObsPropertyCommon common,
                                                          obs_property_t* p) {
  if (auto checked = check_kind(p, ObsPropertyKind::Path, "Path"); !checked) {
    return std::unexpected(checked.error());
  }
  auto path_type = to_enum<ObsPathType>(obs_property_path_type(p), 2,
                                        "Failed to convert path_type to enum ObsPathType");
  if (!path_type) return std::unexpected(path_type.error());
  ObsPathProperty record;
  static_cast<ObsPropertyCommon&>(record) = std::move(common);
  record.path_type = *path_type;
  record.filter = lossy_or_empty(obs_property_path_filter(p));
  record.default_path = lossy_or_empty(obs_property_path_default_path(p));
  return record;
}

std::expected<ObsEditableListProperty, ObsWrapperError> read_editable_list(ObsPropertyCommon common,
                                                                           obs_property_t* p) {
  if (auto checked = check_kind(p, ObsPropertyKind::EditableList, "EditableList"); !checked) {
    return std::unexpected(checked.error());
  }
  auto list_type =
      to_enum<ObsEditableListType>(obs_property_editable_list_type(p), 2,
                                   "Failed to convert list_type to enum ObsEditableListType");
  if (!list_type) return std::unexpected(list_type.error());
  ObsEditableListProperty record;
  static_cast<ObsPropertyCommon&>(record) = std::move(common);
  record.list_type = *list_type;
  record.filter = lossy_or_empty(obs_property_editable_list_filter(p));
  record.default_path = lossy_or_empty(obs_property_editable_list_default_path(p));
  return record;
}

std::expected<ObsButtonProperty, ObsWrapperError> read_button(ObsPropertyCommon common,
                                                              obs_property_t* p) {
  if (auto checked = check_kind(p, ObsPropertyKind::Button, "Button"); !checked) {
    return std::unexpected(checked.error());
  }
  ObsButtonProperty record;
  static_cast<ObsPropertyCommon&>(record) = std::move(common);
  // An empty URL is treated like a null one, so `url` stays nullopt unless libobs gives actual
  // text.
  if (const char* url = obs_property_button_url(p); url != nullptr && *url != '\0') {
    record.url = lossy_utf8(url);
  }
  // Only 0 (Default) and 1 (Url) convert.
  auto button_type = to_enum<ObsButtonType>(obs_property_button_type(p), 1,
                                            "Failed to convert button_type to enum ObsButtonType");
  if (!button_type) return std::unexpected(button_type.error());
  record.button_type = *button_type;
  return record;
}

// Chooses the item getter by the list's format, so all items of one list hold the same variant
// alternative; Int values are widened to int64 and a null string item becomes empty.
ObsListItemValue read_list_item_value(obs_property_t* p, std::size_t index, ObsComboFormat format) {
  switch (format) {
    case ObsComboFormat::Int:
      return static_cast<std::int64_t>(obs_property_list_item_int(p, index));
    case ObsComboFormat::Float: return obs_property_list_item_float(p, index);
    case ObsComboFormat::String: return lossy_or_empty(obs_property_list_item_string(p, index));
    // libobs 29 has no boolean list format (its formats end at string), so no list reports
    // it and there is no item getter to call.
    case ObsComboFormat::Bool:
    case ObsComboFormat::Invalid: break;
  }
  // Reached for the Bool and Invalid formats, whose items carry ObsListItemInvalid.
  return ObsListItemInvalid{};
}

std::expected<ObsListProperty, ObsWrapperError> read_list(ObsPropertyCommon common,
                                                          obs_property_t* p) {
  if (auto checked = check_kind(p, ObsPropertyKind::List, "List"); !checked) {
    return std::unexpected(checked.error());
  }
  // The list type accepts 0 to 3 and the format 0 to 4; format 4 (Bool) passes here but yields
  // invalid item values.
  auto list_type = to_enum<ObsComboType>(obs_property_list_type(p), 3,
                                         "Failed to convert list_type to enum ObsComboType");
  if (!list_type) return std::unexpected(list_type.error());
  auto list_format = to_enum<ObsComboFormat>(
      obs_property_list_format(p), 4, "Failed to convert list_format to enum ObsComboFormat");
  if (!list_format) return std::unexpected(list_format.error());
  ObsListProperty record;
  static_cast<ObsPropertyCommon&>(record) = std::move(common);
  record.list_type = *list_type;
  record.list_format = *list_format;
  // Capacity is reserved for every item even though nameless ones are skipped, so size may end
  // below it.
  const std::size_t count = obs_property_list_item_count(p);
  record.items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = obs_property_list_item_name(p, i);
    // A nameless item is dropped, so positions in `items` can differ from libobs's item indices; a
    // name that fails strict decoding keeps the item with an empty name.
    if (name == nullptr) continue;
    record.items.push_back(ObsListItem{strict_or_empty(name),
                                       read_list_item_value(p, i, record.list_format),
                                       obs_property_list_item_disabled(p, i)});
  }
  return record;
}

// Color, Font, FrameRate, Group and ColorAlpha carry nothing beyond the common part, so only the
// kind check runs and the record becomes the variant's ObsPropertyCommon alternative.
std::expected<ObsPropertyCommon, ObsWrapperError> read_common_only(ObsPropertyCommon common,
                                                                   obs_property_t* p,
                                                                   ObsPropertyKind kind,
                                                                   std::string_view kind_name) {
  if (auto checked = check_kind(p, kind, kind_name); !checked) {
    return std::unexpected(checked.error());
  }
  return common;
}

// Lifts a reader's result into an ObsProperty of `kind`, passing the reader's error through
// unchanged; R must be one of ObsProperty::Record's alternatives.
template <typename R>
PropertyResult wrap(ObsPropertyKind kind, std::expected<R, ObsWrapperError> record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return ObsProperty{kind, std::move(*record)};
}

// Reads one property whose kind code (0 to 13) the walk already took. On the OBS thread.
PropertyResult read_property(ObsPropertyKind kind, obs_property_t* p) {
  // The common part is read first for every kind, so even Invalid and Bool fail on a null name
  // although their record discards it.
  auto common = read_name_and_description(p);
  if (!common) return std::unexpected(std::move(common.error()));
  using K = ObsPropertyKind;
  switch (kind) {
    case K::Invalid:
    // Invalid and Bool store std::monostate, which is why common() returns null for them.
    case K::Bool: return ObsProperty{kind, std::monostate{}};
    case K::Int:
      return wrap(kind, read_number<std::int32_t>(std::move(*common), p, obs_property_int_min,
                                                  obs_property_int_max, obs_property_int_step,
                                                  obs_property_int_suffix, obs_property_int_type));
    case K::Float:
      return wrap(kind, read_number<double>(std::move(*common), p, obs_property_float_min,
                                            obs_property_float_max, obs_property_float_step,
                                            obs_property_float_suffix, obs_property_float_type));
    case K::Text: return wrap(kind, read_text(std::move(*common), p));
    case K::Path: return wrap(kind, read_path(std::move(*common), p));
    case K::List: return wrap(kind, read_list(std::move(*common), p));
    case K::Button: return wrap(kind, read_button(std::move(*common), p));
    case K::EditableList: return wrap(kind, read_editable_list(std::move(*common), p));
    case K::Color: return wrap(kind, read_common_only(std::move(*common), p, kind, "Color"));
    case K::Font: return wrap(kind, read_common_only(std::move(*common), p, kind, "Font"));
    case K::FrameRate:
      return wrap(kind, read_common_only(std::move(*common), p, kind, "FrameRate"));
    case K::Group: return wrap(kind, read_common_only(std::move(*common), p, kind, "Group"));
    case K::ColorAlpha:
      return wrap(kind, read_common_only(std::move(*common), p, kind, "ColorAlpha"));
  }
  // Reached only for a kind value outside the listed enumerators; collect_properties already turns
  // codes above ColorAlpha into Invalid before calling.
  return ObsProperty{K::Invalid, std::monostate{}};
}

// The whole walk, on the OBS thread. A property that cannot be read is left out without a
// report; a later property of the same name replaces an earlier one.
ObsPropertyMap collect_properties(obs_properties_t* properties) {
  ObsPropertyMap map;
  // Checked once before the loop so the trace message is built only when tracing is on.
  const bool trace = support::log_enabled(support::Level::Trace, kTarget);
  for (obs_property_t* p = obs_properties_first(properties); p != nullptr;) {
    // A property without a name gets no map entry at all.
    if (const char* raw_name = obs_property_name(p)) {
      std::string name = lossy_utf8(raw_name);
      // Casting to unsigned makes a negative code wrap to a large value, so it also lands in the
      // unknown-code branch below; for example -1 exceeds 13.
      const auto code = static_cast<unsigned>(obs_property_get_type(p));
      if (trace) support::log_event(support::Level::Trace, kTarget, "Property: " + name);
      if (code > static_cast<unsigned>(ObsPropertyKind::ColorAlpha)) {
        // An unknown code still yields an entry of kind Invalid with an empty record, whereas a
        // failed read inserts nothing and leaves any earlier entry of that name in place.
        map.insert_or_assign(std::move(name), ObsProperty{ObsPropertyKind::Invalid, {}});
      } else if (auto property = read_property(static_cast<ObsPropertyKind>(code), p)) {
        map.insert_or_assign(std::move(name), std::move(*property));
      }
    }
    // obs_property_next advances `p` in place; a false result ends the walk even when `p` is not
    // yet null.
    if (!obs_property_next(&p)) break;
  }
  return map;
}

// Release policy for ObsPtr: dropping the last holder destroys the list with
// obs_properties_destroy, and kGuardName names the guard in the drop message the tests count.
struct ObsPropertiesKind {
  using Pointer = obs_properties_t*;
  static constexpr std::string_view kGuardName = "_ObsPropertiesDropGuard";
  static constexpr std::string_view kTarget = "lumbra::data::properties";
  static void release(Pointer properties) { obs_properties_destroy(properties); }
};

// Walks the list in one job on the OBS thread; the list is destroyed when `list`, the last
// holder, goes at the end of this call.
std::expected<ObsPropertyMap, ObsWrapperError> read_properties(ObsPtr<ObsPropertiesKind> list,
                                                               const ObsRuntime& runtime) {
  // The map holds only owned strings and values, so it stays valid after the list is destroyed.
  return call_on_obs_thread(runtime, [list] { return collect_properties(list.get()); });
}

template <typename Fetch>
std::expected<ObsPropertyMap, ObsWrapperError> properties_by_id(std::string_view id,
                                                                const ObsRuntime& runtime,
                                                                Fetch fetch) {
  // The id is copied into an ObsString owned by the job, so its text stays valid on the OBS thread
  // after the caller's string_view goes. A null list from `fetch` becomes NullPointer with no
  // text, which is how an unknown id is reported.
  auto list = call_on_obs_thread(
      runtime, [id = ObsString(id), fetch]() -> std::expected<obs_properties_t*, ObsWrapperError> {
        obs_properties_t* properties = fetch(id.c_str());
        if (properties == nullptr)
          return std::unexpected(ObsWrapperError::NullPointer(std::nullopt));
        return properties;
      });
  if (!list) return std::unexpected(std::move(list.error()));
  // Adopting hands the raw list to ObsPtr, so it is released through ObsPropertiesKind once the
  // walk's holders are gone.
  return read_properties(ObsPtr<ObsPropertiesKind>::adopt(*list, runtime), runtime);
}

}  // namespace

// Returns a pointer into `record` for every alternative that is or derives from ObsPropertyCommon
// (std::is_base_of is true for a class and itself) and null for monostate; the pointer is valid
// only while this ObsProperty is unchanged.
const ObsPropertyCommon* ObsProperty::common() const {
  return std::visit(
      [](const auto& record) -> const ObsPropertyCommon* {
        if constexpr (std::is_base_of_v<ObsPropertyCommon, std::decay_t<decltype(record)>>) {
          return &record;
        } else {
          return nullptr;
        }
      },
      record);
}

// Both entry points share properties_by_id and differ only in the libobs getter passed as `fetch`.
std::expected<ObsPropertyMap, ObsWrapperError> source_properties_by_id(std::string_view id,
                                                                       const ObsRuntime& runtime) {
  return properties_by_id(id, runtime, obs_get_source_properties);
}

std::expected<ObsPropertyMap, ObsWrapperError> output_properties_by_id(std::string_view id,
                                                                       const ObsRuntime& runtime) {
  return properties_by_id(id, runtime, obs_get_output_properties);
}

}  // namespace lumbra
