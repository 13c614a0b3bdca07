// Property lists: what settings a libobs source or output type accepts, read into owned
// records so that callers learn the choices of a setting (for example the audio devices of
// "device_id") without touching libobs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumbra/error.h"
#include "lumbra/runtime.h"

namespace lumbra {

// libobs's property type codes, in libobs's order.
enum class ObsPropertyKind : std::uint8_t {
  Invalid = 0,
  Bool = 1,
  Int = 2,
  Float = 3,
  Text = 4,
  Path = 5,
  List = 6,
  Color = 7,
  Button = 8,
  Font = 9,
  EditableList = 10,
  FrameRate = 11,
  Group = 12,
  ColorAlpha = 13,
};

enum class ObsNumberType : std::uint8_t { Scroller = 0, Slider = 1 };
enum class ObsTextType : std::uint8_t { Default = 0, Password = 1, Multiline = 2, Info = 3 };
enum class ObsTextInfoType : std::uint8_t { Normal = 0, Warning = 1, Error = 2 };
enum class ObsPathType : std::uint8_t { File = 0, FileSave = 1, Directory = 2 };
enum class ObsEditableListType : std::uint8_t { Strings = 0, Files = 1, FilesAndUrls = 2 };
enum class ObsButtonType : std::uint8_t { Default = 0, Url = 1 };
enum class ObsComboType : std::uint8_t { Invalid = 0, Editable = 1, List = 2, Radio = 3 };
enum class ObsComboFormat : std::uint8_t { Invalid = 0, Int = 1, Float = 2, String = 3, Bool = 4 };

// The part every record starts with. Names and descriptions are decoded lossily.
struct ObsPropertyCommon {
  std::string name;
  std::optional<std::string> description;
  bool operator==(const ObsPropertyCommon&) const = default;
};

template <typename T>
struct ObsNumberProperty : ObsPropertyCommon {
  T min{};
  T max{};
  T step{};
  std::string suffix;  // empty when libobs has none or it is not valid UTF-8
  ObsNumberType number_type = ObsNumberType::Scroller;
};

struct ObsTextProperty : ObsPropertyCommon {
  ObsTextType text_type = ObsTextType::Default;
  bool monospace = false;
  ObsTextInfoType text_info_type = ObsTextInfoType::Normal;
  bool word_wrap = false;
};

struct ObsPathProperty : ObsPropertyCommon {
  ObsPathType path_type = ObsPathType::File;
  std::string filter;
  std::string default_path;
};

struct ObsEditableListProperty : ObsPropertyCommon {
  ObsEditableListType list_type = ObsEditableListType::Strings;
  std::string filter;
  std::string default_path;
};

struct ObsButtonProperty : ObsPropertyCommon {
  ObsButtonType button_type = ObsButtonType::Default;
  std::optional<std::string> url;  // absent when libobs gives none or an empty one
};

struct ObsListItemInvalid {
  bool operator==(const ObsListItemInvalid&) const = default;
};
// By the list's format: Invalid, Int, Float, String (lossy; empty when absent), Bool.
using ObsListItemValue = std::variant<ObsListItemInvalid, std::int64_t, double, std::string, bool>;

struct ObsListItem {
  std::string name;  // decoded strictly: not valid UTF-8 gives the empty text
  ObsListItemValue value;
  bool disabled = false;
};

struct ObsListProperty : ObsPropertyCommon {
  ObsComboType list_type = ObsComboType::Invalid;
  ObsComboFormat list_format = ObsComboFormat::Invalid;
  std::vector<ObsListItem> items;  // libobs's order; items without a name are left out
};

// Color, Font, FrameRate, Group and ColorAlpha keep the common part only.
using ObsColorProperty = ObsPropertyCommon;
using ObsFontProperty = ObsPropertyCommon;
using ObsFrameRateProperty = ObsPropertyCommon;
using ObsGroupProperty = ObsPropertyCommon;
using ObsColorAlphaProperty = ObsPropertyCommon;

// One property: its kind and the kind's record (none for Invalid and Bool).
struct ObsProperty {
  using Record = std::variant<std::monostate, ObsPropertyCommon, ObsNumberProperty<std::int32_t>,
                              ObsNumberProperty<double>, ObsTextProperty, ObsPathProperty,
                              ObsListProperty, ObsButtonProperty, ObsEditableListProperty>;
  ObsPropertyKind kind = ObsPropertyKind::Invalid;
  Record record;

  const ObsListProperty* as_list() const { return std::get_if<ObsListProperty>(&record); }
  // The name and description, for every kind that has a record.
  const ObsPropertyCommon* common() const;
};

// Property name -> property. Iteration order carries no meaning.
using ObsPropertyMap = std::unordered_map<std::string, ObsProperty>;

// The property list of a source type (`obs_get_source_properties`) or of an output type
// (`obs_get_output_properties`), read in one job on the OBS thread; the libobs list is
// destroyed before they return. Any thread. Beware: libobs 29's `xshm_input` builds its
// type-level list from a live capture's state and crashes the process when asked without
// one; the recording core asks only audio capture and output types. Fails with `NullPointer` (no
// text) for an id libobs does not know, `InvocationError` when the OBS thread cannot run the job.
std::expected<ObsPropertyMap, ObsWrapperError> source_properties_by_id(std::string_view id,
                                                                       const ObsRuntime& runtime);
std::expected<ObsPropertyMap, ObsWrapperError> output_properties_by_id(std::string_view id,
                                                                       const ObsRuntime& runtime);

}  // namespace lumbra
