// Declarative JSON forms and debug texts of protocol values.
//
// A type takes part by specialising `Json<T>` with one constant `desc` that says its shape:
// a record (field names in declaration order with member pointers), a wrapper around one
// value, or an enumeration in one of the three styles with its wire names. From that one
// table the engine below derives reading (directly from text or from a held value),
// compact writing and the one-line debug text. See the README of this folder for examples.
//
// Everything here is a pure function of its arguments; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tolvar_transport/json/content.h"
#include "tolvar_transport/json/content_text.h"
#include "tolvar_transport/json/debug_text.h"
#include "tolvar_transport/json/error.h"
#include "tolvar_transport/json/number_text.h"
#include "tolvar_transport/json/sources.h"
#include "tolvar_transport/json/text_reader.h"
#include "tolvar_transport/json/writer.h"

namespace tolvar_transport::json {

// ---------------------------------------------------------------------------------------
// Descriptors.

// Specialise with `static constexpr auto desc = …;` for every record and enumeration.
template <class T>
struct Json;

// Bits for the `flags` of `field`, combined with `|`; `kRequired` is zero, so it only names "no
// flag". When reading the object form, `may_be_absent` lets an optional member be missing even
// without `kDefaulted`. When reading the array form, only `kDefaulted` lets a trailing element be
// missing. `kOmitIfAbsent` is tested in `write_fields` only for optional members, so on any other
// member it has no effect.
enum FieldFlag : unsigned {
  kRequired = 0,
  // May be left off the end of the array form (and is then default); absent means default.
  kDefaulted = 1u << 0,
  // An optional field that is left out when absent instead of written as null.
  kOmitIfAbsent = 1u << 1,
  // Shown as *** in debug texts: the value is a secret (stream key, bearer token).
  kSecret = 1u << 2,
};

// One field of a record: the key in the object form, the member it fills, and its flags. Its
// position in the record's tuple is its position in the array form and in the written output.
template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
  unsigned flags = kRequired;
};

// Deduces `C` and `M` from the member pointer, so a description can list `field("key",
// &T::member)` without template arguments.
template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view name, M C::*member, unsigned flags = kRequired) {
  return {name, member, flags};
}

// The fields are kept in a tuple so each keeps its own member type; indexing it needs a
// compile-time index, which is why the readers go through `dispatch` and `for_each_indexed`. An
// empty `name` is what `alt_kind` and `is_named_record` test to tell a variant's fields from a
// named record.
template <class C, class... M>
struct RecordDesc {
  std::string_view name;  // empty for the fields of an enumeration's variant
  std::tuple<FieldDesc<C, M>...> fields;
  // Set only by `strict_record`; `visit_record_map` then fails on the first key that matches no
  // field name, instead of skipping its value.
  bool deny_unknown = false;
};

// A record: "struct Name" in failures, "Name { … }" in debug texts.
template <class C, class... M>
constexpr RecordDesc<C, M...> record(std::string_view name, FieldDesc<C, M>... fields) {
  return {name, {fields...}, false};
}

// A record that refuses keys naming no field (unknown field) instead of skipping them.
template <class C, class... M>
constexpr RecordDesc<C, M...> strict_record(std::string_view name, FieldDesc<C, M>... fields) {
  return {name, {fields...}, true};
}

// The fields of an enumeration's variant with fields ("struct variant Enum::Variant").
template <class C, class... M>
constexpr RecordDesc<C, M...> variant_fields(FieldDesc<C, M>... fields) {
  // Because the name is empty, `alt_kind` classes this as `Fields`. Its failure text comes from
  // `struct_variant_expected`, not from a record name, and under the internal style its fields are
  // written beside the tag.
  return {"", {fields...}, false};
}

// A type that wraps one value: read and written as that value, debug text Name(value).
// As an enumeration's alternative it is a variant wrapping one value.
template <class C, class M>
struct WrapperDesc {
  std::string_view name;
  // Reading, writing and debug text of the wrapper all go through this one member; only the debug
  // text adds `name`.
  M C::*member;
};

template <class C, class M>
constexpr WrapperDesc<C, M> wrapper(std::string_view name, M C::*member) {
  return {name, member};
}

// As `write_enum` writes them: External is a bare `"name"` for a variant without data, and
// `{"name":data}` otherwise. Internal is `{tag:"name",…fields}`. Adjacent is
// `{tag:"name",content:data}`, with the content key left out for a variant without data.
enum class EnumStyle { External, Internal, Adjacent };

// Enumerations. `T` is a C++ enum (values 0..N-1 in declaration order, all without data)
// or a std::variant whose alternatives are, in declaration order:
//  - an empty struct without `Json` description: a variant without data;
//  - a struct described by `variant_fields(…)`: a variant with fields;
//  - a struct described by `wrapper(…)`: a variant wrapping that one value;
//  - any other described or built-in type: a variant wrapping a value of that type (for the
//    tagged styles, a record whose fields stand beside the tag).
template <class T, std::size_t N>
struct EnumDesc {
  EnumStyle style;
  std::string_view name;
  std::string_view tag;      // "kind"/"mode" for the tagged styles
  std::string_view content;  // content key of the adjacent style
  // Wire names by position: entry i names enum value i or variant alternative i. The readers
  // return this index, and the writers look names up with `value.index()` or the enum's integer
  // value.
  std::array<std::string_view, N> names;
};

template <class T, std::size_t N>
constexpr EnumDesc<T, N> external_enum(std::string_view name, const std::string_view (&names)[N]) {
  // The tag and content keys stay empty because the external style uses neither. `N` is deduced
  // from the length of the braced list of names.
  return {EnumStyle::External, name, {}, {}, std::to_array(names)};
}

template <class T, std::size_t N>
constexpr EnumDesc<T, N> internal_enum(std::string_view name, std::string_view tag,
                                       const std::string_view (&names)[N]) {
  return {EnumStyle::Internal, name, tag, {}, std::to_array(names)};
}

template <class T, std::size_t N>
constexpr EnumDesc<T, N> adjacent_enum(std::string_view name, std::string_view tag,
                                       std::string_view content,
                                       const std::string_view (&names)[N]) {
  return {EnumStyle::Adjacent, name, tag, content, std::to_array(names)};
}

// ---------------------------------------------------------------------------------------
// Entry points.

template <class T>
ReadResult<T> from_text(std::string_view text);  // one whole JSON text, whitespace around
template <class T>
ReadResult<T> from_content(const Content& held);  // a held value
// Appends to `out` without clearing it. On failure, the pieces written before the failing value
// (such as a key and its colon) are already in `out`.
template <class T>
WriteResult append_json(std::string& out, const T& value);  // compact JSON
template <class T>
void append_debug(std::string& out, const T& value);  // one-line debug text
template <class T>
std::string debug_text(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// Reading, writing and debug text of one value; the building blocks the entry points use.
template <class Src, class T>
ReadResult<void> read_value(Src& src, T& out);
template <class T>
WriteResult write_value(std::string& out, const T& value);
template <class T>
void debug_value(std::string& out, const T& value);

// ---------------------------------------------------------------------------------------
// Engine.

namespace detail {

// True only for types with a `Json<T>` specialisation. The primary template is declared but never
// defined, so every other type fails the requirement.
template <class T>
concept Described = requires {
  Json<T>::desc;
};

// `desc` is `static constexpr` and therefore const; the const is stripped so the `Is…` traits
// below match the bare descriptor types.
template <class T>
using DescOf = std::remove_cvref_t<decltype(Json<T>::desc)>;

template <class D>
struct IsRecord : std::false_type {};
template <class C, class... M>
struct IsRecord<RecordDesc<C, M...>> : std::true_type {};
template <class D>
struct IsWrapper : std::false_type {};
template <class C, class M>
struct IsWrapper<WrapperDesc<C, M>> : std::true_type {};
template <class D>
struct IsEnum : std::false_type {};
template <class T, std::size_t N>
struct IsEnum<EnumDesc<T, N>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

// How an enumeration's alternative carries its data. It decides how the alternative is read,
// written and shown in debug text.
enum class AltKind { Unit, Fields, Wrapper, Value };

// Classifies at compile time. A struct described by `variant_fields` gives Fields, a named record
// gives Value, a `wrapper` gives Wrapper, an empty undescribed struct gives Unit, and anything
// else (std::string, std::uint64_t, a vector) gives Value. Described types are tested first, so an
// empty struct that has a description is not Unit.
template <class A>
constexpr AltKind alt_kind() {
  if constexpr (Described<A>) {
    if constexpr (IsRecord<DescOf<A>>::value) {
      return Json<A>::desc.name.empty() ? AltKind::Fields : AltKind::Value;
    } else if constexpr (IsWrapper<DescOf<A>>::value) {
      return AltKind::Wrapper;
    } else {
      return AltKind::Value;
    }
  } else if constexpr (std::is_class_v<A> && std::is_empty_v<A>) {
    return AltKind::Unit;
  } else {
    return AltKind::Value;
  }
}

// The std::variant of an enumeration type: the type itself, or the `value` member of a
// struct that holds one (struct Event { struct A {…}; std::variant<A, …> value; }).
template <class T>
constexpr auto& as_variant(T& t) {
  // A variant or a C++ enum is its own enumeration value. For any other described enumeration, the
  // descriptor applies to the `value` member, so the caller's type must have one.
  if constexpr (IsVariant<std::remove_const_t<T>>::value ||
                std::is_enum_v<std::remove_const_t<T>>) {
    return t;
  } else {
    return t.value;
  }
}

// A described record with a name (not the fields of a variant).
template <class A>
constexpr bool is_named_record() {
  // Used only under the tagged styles, where a named record's fields are spread beside the tag
  // rather than nested.
  if constexpr (Described<A>) {
    if constexpr (IsRecord<DescOf<A>>::value) return !Json<A>::desc.name.empty();
  }
  return false;
}

// The number of alternatives of a std::variant, and 0 for any other type.
template <class T>
constexpr std::size_t alt_count() {
  if constexpr (IsVariant<T>::value) {
    return std::variant_size_v<T>;
  } else {
    return 0;
  }
}

// Runs f(integral_constant<I>) for the I equal to the runtime index.
template <std::size_t N, class F>
ReadResult<void> dispatch(std::size_t index, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    ReadResult<void> result;
    ((index == I ? (result = f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return result;
  }
  (std::make_index_sequence<N>{});
}

template <class Tuple, class F>
void for_each_indexed(const Tuple& t, F&& f) {
  // Calls `f` once per tuple element, in declaration order, with a compile-time index. That index
  // lets callers subscript `seen` and the tuple.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Desc>
constexpr auto field_names(const Desc& d) {
  // The field keys in declaration order. Position i here is position i in `d.fields`, which is
  // what `visit_record_map` relies on when it maps a key to an index.
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      d.fields);
}

inline std::string with_elements(std::string_view expected, std::size_t n) {
  // For example, "struct Point" with 2 gives "struct Point with 2 elements", and with 1 gives
  // "struct Point with 1 element".
  return std::string(expected) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// --- records -----------------------------------------------------------------------------

template <class C, class M>
constexpr bool may_be_absent(const FieldDesc<C, M>& f) {
  // An optional member may be missing from the object form even without `kDefaulted`; it is then
  // reset to empty.
  return IsOptional<M>::value || (f.flags & kDefaulted) != 0;
}

// Reads the object form: each key is matched against the field names, its value is read into the
// member, and then every field that did not appear is checked.
template <class Map, class Desc, class T>
ReadResult<void> visit_record_map(Map& map, const Desc& d, T& out) {
  static constexpr std::size_t kN = std::tuple_size_v<decltype(d.fields)>;
  const auto names = field_names(d);
  std::array<bool, kN> seen{};
  for (;;) {
    auto key = map.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // `kN` marks "no field has this key". The loop does not break, so if two fields shared a name,
    // the later one would win.
    std::size_t index = kN;
    for (std::size_t i = 0; i < kN; ++i) {
      if (names[i] == **key) index = i;
    }
    if (index == kN) {
      if (d.deny_unknown) return std::unexpected(unknown_field(**key, names));
      // Unknown keys are skipped unless the record is strict, so the order of keys and unrelated
      // extra keys do not matter.
      if (auto r = map.skip_value(); !r) return r;
      continue;
    }
    // A key repeated in the same object fails, even though its first value has already been read
    // into `out`.
    if (seen[index]) return std::unexpected(duplicate_field(names[index]));
    seen[index] = true;
    // The found index only becomes the member's type through `dispatch`: `std::get<i>` needs a
    // constant.
    auto r = dispatch<kN>(index, [&](auto i) {
      return map.value(
          [&](auto& src) { return read_value(src, out.*(std::get<i>(d.fields).member)); });
    });
    if (!r) return r;
  }
  ReadResult<void> result;
  // Only the first missing required field, in declaration order, is reported; the early return on
  // `!result` skips the rest.
  for_each_indexed(d.fields, [&](auto i, const auto& f) {
    if (!result || seen[i]) return;
    if (may_be_absent(f)) {
      // Resets the member to a value-initialised default, so a reused `out` does not keep an old
      // value for a field that did not appear.
      out.*f.member = std::remove_cvref_t<decltype(out.*f.member)>{};
    } else {
      result = std::unexpected(missing_field(f.name));
    }
  });
  return result;
}

// Reads the array form: element i fills field i. Once the array runs out, every remaining field
// must be `kDefaulted`. An optional field without that flag is still required here, unlike in the
// object form.
template <class Seq, class Desc, class T>
ReadResult<void> visit_record_seq(Seq& seq, const Desc& d, T& out, std::string_view expected) {
  const std::size_t field_count = std::tuple_size_v<decltype(d.fields)>;
  ReadResult<void> result;
  bool ended = false;
  for_each_indexed(d.fields, [&](auto i, const auto& f) {
    if (!result) return;
    if (!ended) {
      auto more = seq.next([&](auto& src) { return read_value(src, out.*f.member); });
      if (!more) {
        result = std::unexpected(more.error());
        return;
      }
      // After the array ends, `seq.next` is not called again; the remaining fields fall through to
      // the default-or-fail check below.
      ended = !*more;
      if (!ended) return;
    }
    if (f.flags & kDefaulted) {
      out.*f.member = std::remove_cvref_t<decltype(out.*f.member)>{};
    } else {
      // For example, `[1]` against three fields whose second field is not defaulted fails with
      // invalid_length(1, "struct Point with 3 elements").
      result = std::unexpected(invalid_length(i, with_elements(expected, field_count)));
    }
  });
  return result;
}

template <class Src, class Desc, class T>
ReadResult<void> read_record(Src& src, const Desc& d, std::string_view expected, T& out) {
  // The source decides between the object and the array form from what it finds; `expected` names
  // the type in any mismatch failure.
  return src.read_struct(
      expected, [&](auto& map) { return visit_record_map(map, d, out); },
      [&](auto& seq) { return visit_record_seq(seq, d, out, expected); });
}

template <class Desc, class T>
WriteResult write_fields(std::string& out, const Desc& d, const T& value, bool first) {
  WriteResult result;
  for_each_indexed(d.fields, [&](auto, const auto& f) {
    if (!result) return;
    const auto& member = value.*f.member;
    if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      if ((f.flags & kOmitIfAbsent) && !member) return;
    }
    if (!first) out += ',';
    first = false;
    append_json_string(out, f.name);
    out += ':';
    result = write_value(out, member);
  });
  return result;
}

template <class M>
void debug_secret(std::string& out, const M& member) {
  if constexpr (IsOptional<M>::value) {
    if (!member) {
      out += "None";
      return;
    }
    out += "Some(***)";
  } else {
    out += "***";
  }
}

template <class Desc, class T>
void debug_fields(std::string& out, const Desc& d, const T& value) {
  // A record without fields shows only its name. Otherwise, for example, `Point { x: 1, y: 2 }`,
  // with secret fields masked by `debug_secret`.
  if constexpr (std::tuple_size_v<decltype(d.fields)> == 0) {
    return;
  } else {
    out += " { ";
    bool first = true;
    for_each_indexed(d.fields, [&](auto, const auto& f) {
      if (!first) out += ", ";
      first = false;
      out += f.name;
      out += ": ";
      if (f.flags & kSecret) {
        debug_secret(out, value.*f.member);
      } else {
        debug_value(out, value.*f.member);
      }
    });
    out += " }";
  }
}

// --- enumerations ------------------------------------------------------------------------

template <class T, std::size_t N>
std::string struct_variant_expected(const EnumDesc<T, N>& d, std::size_t i) {
  // Built from the enumeration's name and the `camel_case` of the variant's wire name. It is the
  // failure text for a variant with fields.
  return "struct variant " + std::string(d.name) + "::" + camel_case(d.names[i]);
}

// Reads the data of alternative I of variant type V from `access`, which is a source
// (held content for the tagged styles) or an externally tagged variant's access.
template <std::size_t I, class V, class D, class Access>
ReadResult<void> read_alternative(Access& access, const D& d, V& out) {
  using A = std::variant_alternative_t<I, V>;
  // Reads into a fresh local and emplaces only on success, so on failure `out` keeps the
  // alternative it held before.
  A value{};
  ReadResult<void> r;
  constexpr AltKind kind = alt_kind<A>();
  if constexpr (kind == AltKind::Unit) {
    r = access.unit();
  } else if constexpr (kind == AltKind::Fields) {
    r = read_record(access, Json<A>::desc, struct_variant_expected(d, I), value);
  } else if constexpr (kind == AltKind::Wrapper) {
    r = access.newtype([&](auto& src) { return read_value(src, value.*(Json<A>::desc.member)); });
  } else {
    r = access.newtype([&](auto& src) { return read_value(src, value); });
  }
  if (!r) return r;
  out.template emplace<I>(std::move(value));
  return {};
}

// A held value read as the data of a tagged variant: sources offer newtype/unit too.
template <class Src>
struct ContentAccess {
  // Gives a plain source the `unit`/`read_struct`/`newtype` calls of a variant access, so
  // `read_alternative` serves both the tagged styles and the external style.
  Src& src;
  bool unit_strict;            // adjacent content of a variant without data: null only
  std::string unit_expected;   // its failure text
  bool internal_unit = false;  // internally tagged variant without data

  ReadResult<void> unit() {
    // `kHeld` is tested at compile time, so a text source never takes the lenient path for an
    // internal variant without data.
    if constexpr (Src::kHeld) {
      if (internal_unit) {
        // The other members are ignored; further array elements are refused.
        return src.read_struct(
            "unit", [](auto&) -> ReadResult<void> { return {}; },
            [](auto&) -> ReadResult<void> { return {}; });
      }
    }
    return src.read_unit(unit_expected, !unit_strict);
  }
  template <class OnMap, class OnSeq>
  ReadResult<void> read_struct(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq) {
    return src.read_struct(expected, on_map, on_seq);
  }
  template <class F>
  ReadResult<void> newtype(F&& read) {
    return read(src);
  }
};

template <class Src, class T, std::size_t N>
ReadResult<std::size_t> read_unit_name(Src& src, const EnumDesc<T, N>& d) {
  std::size_t index = 0;
  auto r = src.read_enum(d.names, [&](std::size_t i, auto& access) -> ReadResult<void> {
    index = i;
    return access.unit();
  });
  if (!r) return std::unexpected(r.error());
  return index;
}

template <class Src, class T, std::size_t N, class V>
ReadResult<void> read_external(Src& src, const EnumDesc<T, N>& d, V& out) {
  // A C++ enum is read as its name's position cast to the enum type, which relies on its values
  // being 0..N-1.
  if constexpr (std::is_enum_v<V>) {
    auto index = read_unit_name(src, d);
    if (!index) return std::unexpected(index.error());
    out = static_cast<V>(*index);
    return {};
  } else {
    // Otherwise the source finds the name and hands over an access to its data; `dispatch` picks
    // the alternative with that index.
    return src.read_enum(d.names, [&](std::size_t index, auto& access) {
      return dispatch<N>(index, [&](auto i) { return read_alternative<i>(access, d, out); });
    });
  }
}

template <class T, std::size_t N, class V>
ReadResult<void> read_tagged_data(const Content& held, const EnumDesc<T, N>& d, std::size_t index,
                                  V& out) {
  HeldSource src(held);
  // With `internal_unit` set, a variant without data accepts the object around it, so the tag's
  // siblings are not an error.
  ContentAccess<HeldSource> access{src, true, "", true};
  return dispatch<N>(index, [&](auto i) -> ReadResult<void> {
    using A = std::variant_alternative_t<i, V>;
    if constexpr (is_named_record<A>()) {
      // A variant wrapping a record: the record's fields stand beside the tag.
      A value{};
      auto r = read_record(src, Json<A>::desc, "struct " + std::string(Json<A>::desc.name), value);
      if (!r) return r;
      out.template emplace<i>(std::move(value));
      return {};
    } else {
      return read_alternative<i>(access, d, out);
    }
  });
}

template <class Src, class T, std::size_t N, class V>
ReadResult<void> read_internal(Src& src, const EnumDesc<T, N>& d, V& out) {
  // The source finds the tag among the object's members and returns its name's index together with
  // the held data.
  auto tagged = src.read_tagged(d.tag, d.names, "internally tagged enum " + std::string(d.name));
  if (!tagged) return std::unexpected(tagged.error());
  auto r = read_tagged_data(tagged->second, d, tagged->first, out);
  // Reading held data carries no text position, so the failure is placed by the source that read
  // the whole tagged value.
  if (!r) return std::unexpected(src.place(r.error()));
  return {};
}

template <class Src, class T, std::size_t N, class V>
ReadResult<void> read_adjacent_content(Src& src, const EnumDesc<T, N>& d, std::size_t index,
                                       V& out) {
  std::string unit_expected =
      "unit variant " + std::string(d.name) + "::" + camel_case(d.names[index]);
  ContentAccess<Src> access{src, true, unit_expected, false};
  return dispatch<N>(index, [&](auto i) { return read_alternative<i>(access, d, out); });
}

template <class Src, class T, std::size_t N, class V>
ReadResult<void> read_adjacent(Src& src, const EnumDesc<T, N>& d, V& out) {
  // Accepts the object form with the tag and content keys in either order, as well as the array
  // form `[tag, content]`.
  const std::string expected = "adjacently tagged enum " + std::string(d.name);
  auto on_map = [&](auto& map) -> ReadResult<void> {
    // 0: the tag key, 1: the content key, -1: the end; other keys are skipped.
    auto next_relevant = [&]() -> ReadResult<int> {
      for (;;) {
        auto key = map.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return -1;
        if (**key == d.tag) return 0;
        if (**key == d.content) return 1;
        if (auto r = map.skip_value(); !r) return std::unexpected(r.error());
      }
    };
    auto no_more = [&]() -> ReadResult<void> {
      auto k = next_relevant();
      if (!k) return std::unexpected(k.error());
      if (*k == 0) return std::unexpected(duplicate_field(d.tag));
      if (*k == 1) return std::unexpected(duplicate_field(d.content));
      return {};
    };
    std::size_t index = 0;
    auto read_tag = [&](auto& s) -> ReadResult<void> {
      auto i = read_unit_name(s, d);
      if (!i) return std::unexpected(i.error());
      index = *i;
      return {};
    };
    auto first = next_relevant();
    if (!first) return std::unexpected(first.error());
    // An object with neither key fails for the tag, since the tag is needed to know what the
    // content is.
    if (*first == -1) return std::unexpected(missing_field(d.tag));
    if (*first == 0) {
      if (auto r = map.value(read_tag); !r) return r;
      auto second = next_relevant();
      if (!second) return std::unexpected(second.error());
      if (*second == 0) return std::unexpected(duplicate_field(d.tag));
      // No content after the tag is allowed only when the chosen variant has no data; such a
      // variant is emplaced directly.
      if (*second == -1) {
        return dispatch<N>(index, [&](auto i) -> ReadResult<void> {
          using A = std::variant_alternative_t<i, V>;
          if constexpr (alt_kind<A>() == AltKind::Unit) {
            out.template emplace<i>();
            return {};
          } else {
            return std::unexpected(missing_field(d.content));
          }
        });
      }
      auto r = map.value([&](auto& s) { return read_adjacent_content(s, d, index, out); });
      if (!r) return r;
      return no_more();
    }
    // The content came before the tag, so the variant is still unknown. The value is kept as held
    // content and read once the tag is known. The placeholder error is overwritten inside the
    // callback before it is used.
    ReadResult<Content> held = std::unexpected(ReadError{});
    if (auto r = map.value([&](auto& s) -> ReadResult<void> {
          held = s.read_content();
          if (!held) return std::unexpected(held.error());
          return {};
        });
        !r) {
      return r;
    }
    auto second = next_relevant();
    if (!second) return std::unexpected(second.error());
    if (*second == -1) return std::unexpected(missing_field(d.tag));
    if (*second == 1) return std::unexpected(duplicate_field(d.content));
    if (auto r = map.value(read_tag); !r) return r;
    // The buffered content is read through a held source. Its failures therefore carry no text
    // position of their own.
    HeldSource content(*held);
    if (auto r = read_adjacent_content(content, d, index, out); !r) return r;
    return no_more();
  };
  auto on_seq = [&](auto& seq) -> ReadResult<void> {
    std::size_t index = 0;
    auto tag = seq.next([&](auto& s) -> ReadResult<void> {
      // In the array form, the tag element is read as an identifier from `d.names` rather than
      // through `read_unit_name`.
      auto i = s.read_identifier(d.names);
      if (!i) return std::unexpected(i.error());
      index = *i;
      return {};
    });
    if (!tag) return std::unexpected(tag.error());
    // The index is that of the missing element: 0 when the array is empty, 1 when it holds only
    // the tag.
    if (!*tag) return std::unexpected(invalid_length(0, expected));
    auto content = seq.next([&](auto& s) { return read_adjacent_content(s, d, index, out); });
    if (!content) return std::unexpected(content.error());
    if (!*content) return std::unexpected(invalid_length(1, expected));
    return {};
  };
  return src.read_struct(expected, on_map, on_seq);
}

template <class A>
WriteResult write_alternative(std::string& out, const A& alt);

template <class T, std::size_t N, class V>
WriteResult write_enum(std::string& out, const EnumDesc<T, N>& d, const V& value) {
  if constexpr (std::is_enum_v<V>) {
    // A C++ enum value is used directly as an index into `names`, so it must lie in 0..N-1.
    append_json_string(out, d.names[static_cast<std::size_t>(value)]);
    return {};
  } else {
    // The style is taken from `Json<T>::desc`, not from the parameter `d`, because only the former
    // is a constant expression and `if constexpr` needs one.
    constexpr EnumStyle kStyle = Json<T>::desc.style;
    return std::visit(
        [&]<class A>(const A& alt) -> WriteResult {
          const std::string_view name = d.names[value.index()];
          constexpr AltKind kind = alt_kind<A>();
          if constexpr (kStyle == EnumStyle::External) {
            if constexpr (kind == AltKind::Unit) {
              append_json_string(out, name);
              return {};
            } else {
              out += '{';
              append_json_string(out, name);
              out += ':';
              WriteResult r = write_alternative(out, alt);
              out += '}';
              return r;
            }
          } else {
            out += '{';
            append_json_string(out, d.tag);
            out += ':';
            append_json_string(out, name);
            WriteResult r;
            if constexpr (kStyle == EnumStyle::Internal) {
              // Under the internal style, only variants with fields and named records write data
              // after the tag, and `first` is false because the tag already precedes them.
              if constexpr (kind == AltKind::Fields || is_named_record<A>()) {
                r = write_fields(out, Json<A>::desc, alt, false);
              }
            } else if constexpr (kind != AltKind::Unit) {
              out += ',';
              append_json_string(out, d.content);
              out += ':';
              r = write_alternative(out, alt);
            }
            out += '}';
            return r;
          }
        },
        value);
  }
}

template <class A>
WriteResult write_alternative(std::string& out, const A& alt) {
  // Fields are written as a nested object, a wrapper as its one member, and anything else
  // (including a named record) through `write_value`.
  constexpr AltKind kind = alt_kind<A>();
  if constexpr (kind == AltKind::Fields) {
    out += '{';
    auto r = write_fields(out, Json<A>::desc, alt, true);
    out += '}';
    return r;
  } else if constexpr (kind == AltKind::Wrapper) {
    return write_value(out, alt.*(Json<A>::desc.member));
  } else {
    return write_value(out, alt);
  }
}

template <class T, std::size_t N, class V>
void debug_enum(std::string& out, const EnumDesc<T, N>& d, const V& value) {
  // Debug text ignores the wire style: the camel-case variant name, followed by ` { … }` for
  // fields or `(…)` for a wrapped value, and nothing more for a variant without data.
  if constexpr (std::is_enum_v<V>) {
    out += camel_case(d.names[static_cast<std::size_t>(value)]);
  } else {
    std::visit(
        [&]<class A>(const A& alt) {
          out += camel_case(d.names[value.index()]);
          constexpr AltKind kind = alt_kind<A>();
          if constexpr (kind == AltKind::Fields) {
            debug_fields(out, Json<A>::desc, alt);
          } else if constexpr (kind == AltKind::Wrapper) {
            out += '(';
            debug_value(out, alt.*(Json<A>::desc.member));
            out += ')';
          } else if constexpr (kind == AltKind::Value) {
            out += '(';
            debug_value(out, alt);
            out += ')';
          }
        },
        value);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Per-type reading, writing and debug text.

template <class Src, class T>
ReadResult<void> read_value(Src& src, T& out) {
  // Picks the reading by type at compile time. An unsupported type is a build failure, not a
  // runtime one.
  if constexpr (std::is_same_v<T, bool>) {
    auto v = src.read_bool();
    if (!v) return std::unexpected(v.error());
    out = *v;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    // The limit passed to `read_unsigned` keeps the cast below from truncating: anything above
    // 0xFFFFFFFF is refused there.
    auto v = src.read_unsigned(0xFFFFFFFFu, "u32");
    if (!v) return std::unexpected(v.error());
    out = static_cast<std::uint32_t>(*v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    auto v = src.read_unsigned(~std::uint64_t{0}, "u64");
    if (!v) return std::unexpected(v.error());
    out = *v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = src.read_string();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    auto v = src.read_string("path string");
    if (!v) return std::unexpected(v.error());
    out = std::filesystem::path(std::move(*v));
  } else if constexpr (detail::IsOptional<T>::value) {
    // A JSON null empties the optional; any other value is read as the inner type and then stored.
    auto null = src.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto r = read_value(src, value); !r) return r;
    out = std::move(value);
  } else if constexpr (detail::IsVector<T>::value) {
    // Cleared first, so a reused vector holds exactly the read elements. Each element is appended
    // only after it was read successfully.
    out.clear();
    return src.read_seq([&](auto& seq) -> ReadResult<void> {
      for (;;) {
        typename T::value_type element{};
        auto more = seq.next([&](auto& s) { return read_value(s, element); });
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        out.push_back(std::move(element));
      }
    });
  } else if constexpr (detail::Described<T>) {
    using D = detail::DescOf<T>;
    constexpr const D& d = Json<T>::desc;
    if constexpr (detail::IsRecord<D>::value) {
      // A named record's failure text is "struct Name".
      return detail::read_record(src, d, "struct " + std::string(d.name), out);
    } else if constexpr (detail::IsWrapper<D>::value) {
      return read_value(src, out.*(d.member));
    } else {
      static_assert(detail::IsEnum<D>::value, "unknown description kind");
      if constexpr (d.style == EnumStyle::External) {
        return detail::read_external(src, d, detail::as_variant(out));
      } else if constexpr (d.style == EnumStyle::Internal) {
        return detail::read_internal(src, d, detail::as_variant(out));
      } else {
        return detail::read_adjacent(src, d, detail::as_variant(out));
      }
    }
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON reading");
  }
  return {};
}

template <class T>
WriteResult write_value(std::string& out, const T& value) {
  // `bool` must be tested before `is_integral_v`, which is also true for `bool`; otherwise it
  // would be written as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    append_json_f64(out, static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    append_json_string(out, value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    // A path is the one leaf type whose writing can fail.
    return append_json_path(out, value);
  } else if constexpr (std::is_same_v<T, Content>) {
    append_content_json(out, value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) {
      out += "null";
      return {};
    }
    // An empty optional is written as null, unless `write_fields` already left the field out for
    // `kOmitIfAbsent`.
    return write_value(out, *value);
  } else if constexpr (detail::IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      if (auto r = write_value(out, value[i]); !r) return r;
    }
    out += ']';
  } else if constexpr (detail::Described<T>) {
    using D = detail::DescOf<T>;
    constexpr const D& d = Json<T>::desc;
    if constexpr (detail::IsRecord<D>::value) {
      out += '{';
      auto r = detail::write_fields(out, d, value, true);
      out += '}';
      return r;
    } else if constexpr (detail::IsWrapper<D>::value) {
      return write_value(out, value.*(d.member));
    } else {
      return detail::write_enum(out, d, detail::as_variant(value));
    }
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON writing");
  }
  return {};
}

template <class T>
void debug_value(std::string& out, const T& value) {
  // Same order of tests as `write_value`: `bool` first, so it shows as true or false rather than
  // as a number.
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    append_debug_f64(out, static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    append_debug_string(out, value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    // A path is shown through its native string form.
    append_debug_string(out, value.native());
  } else if constexpr (std::is_same_v<T, Content>) {
    append_content_debug(out, value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) {
      out += "None";
      return;
    }
    out += "Some(";
    debug_value(out, *value);
    out += ')';
  } else if constexpr (detail::IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      debug_value(out, value[i]);
    }
    out += ']';
  } else if constexpr (detail::Described<T>) {
    using D = detail::DescOf<T>;
    constexpr const D& d = Json<T>::desc;
    if constexpr (detail::IsRecord<D>::value) {
      out += d.name;
      detail::debug_fields(out, d, value);
    } else if constexpr (detail::IsWrapper<D>::value) {
      out += d.name;
      out += '(';
      debug_value(out, value.*(d.member));
      out += ')';
    } else {
      detail::debug_enum(out, d, detail::as_variant(value));
    }
  } else {
    static_assert(sizeof(T) == 0, "this type has no debug text");
  }
}

template <class T>
ReadResult<T> from_text(std::string_view text) {
  // The reader holds the text and the position; `TextSource` reads values from it.
  TextReader reader(text);
  TextSource src(reader);
  T value{};
  // `place` adds the reader's position to the failure. `T` must be default-constructible, since
  // the value is built before reading.
  if (auto r = read_value(src, value); !r) return std::unexpected(reader.place(r.error()));
  // After the value, only whitespace may remain; anything else fails here.
  if (auto r = reader.end(); !r) return std::unexpected(r.error());
  return value;
}

template <class T>
ReadResult<T> from_content(const Content& held) {
  HeldSource src(held);
  T value{};
  // No position is added, since a held value has no place in any text.
  if (auto r = read_value(src, value); !r) return std::unexpected(r.error());
  return value;
}

template <class T>
WriteResult append_json(std::string& out, const T& value) {
  return write_value(out, value);
}

template <class T>
void append_debug(std::string& out, const T& value) {
  debug_value(out, value);
}

}  // namespace tolvar_transport::json
