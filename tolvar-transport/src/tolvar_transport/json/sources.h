// The two places a typed value is read from: directly from the text, or from a held
// `Content` value. Both offer the same operations, so every typed reader is written once;
// the rules that differ between direct and held reading live here and nowhere else:
//  - a record's array form with too many elements: trailing characters (direct) or invalid
//    length (held);
//  - a variant without data in single-key object form: null (direct), null or {} (held);
//  - a variant identifier: only a name (direct), a name or an index (held).
// Sources do not own what they read; they live for one read on one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tolvar_transport/json/content.h"
#include "tolvar_transport/json/error.h"
#include "tolvar_transport/json/text_reader.h"

namespace tolvar_transport::json {

// The result is the position in `names`, which is the variant's index in declaration order. On a
// miss the error lists every name and has no position yet.
inline ReadResult<std::size_t> find_variant(std::string_view name,
                                            std::span<const std::string_view> names) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::unexpected(unknown_variant(name, names));
  return static_cast<std::size_t>(it - names.begin());
}

// With max 255: 300 is an invalid value, a signed integer is an invalid value, and a float or any
// non-number is an invalid type. All three errors are unplaced.
inline ReadResult<std::uint64_t> check_unsigned(const Unexpected& n, std::uint64_t max,
                                                std::string_view expected) {
  if (n.kind == Unexpected::Kind::Unsigned) {
    if (n.u > max) return std::unexpected(invalid_value(n, expected));
    return n.u;
  }
  if (n.kind == Unexpected::Kind::Signed) return std::unexpected(invalid_value(n, expected));
  return std::unexpected(invalid_type(n, expected));
}

// For example 1 gives "1 element in sequence" and 2 gives "2 elements in sequence"; used as the
// expected count in held invalid-length errors.
inline std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// Describes a variant given by its bare name, so a refusal reads "invalid type: unit variant,
// expected …".
inline Unexpected unit_variant_unexpected() {
  Unexpected u;
  u.kind = Unexpected::Kind::UnitVariant;
  return u;
}

// ---------------------------------------------------------------------------------------
// Direct reading from the text.

class TextSource;

// Walks the members of one object on the shared reader. Each key from next_key must be followed by
// value or skip_value, because both start by reading the colon.
class TextMap {
 public:
  explicit TextMap(TextReader& r) : r_(r) {}
  // The next key, or nullopt at the closing brace.
  ReadResult<std::optional<std::string>> next_key();
  template <class F>
  ReadResult<void> value(F&& read);
  ReadResult<void> skip_value();

 private:
  TextReader& r_;
  // Passed to has_next_key so the reader knows whether this is the first member.
  bool first_ = true;
};

// Walks the elements of one array on the shared reader, one `read` call per element.
class TextSeq {
 public:
  explicit TextSeq(TextReader& r) : r_(r) {}
  // Reads the next element with `read`; false at the closing bracket.
  template <class F>
  ReadResult<bool> next(F&& read);

 private:
  TextReader& r_;
  bool first_ = true;
};

class TextSource {
 public:
  // HeldSource sets this to true; it is the only flag telling the two sources apart.
  static constexpr bool kHeld = false;
  explicit TextSource(TextReader& r) : r_(r) {}

  ReadError place(ReadError err) const { return r_.place(std::move(err)); }

  // A value that cannot start a number is refused as an invalid type at the reader's position,
  // before anything is consumed; "\"5\"" therefore fails here.
  ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) {
    auto peek = r_.peek_ws();
    if (!peek) return std::unexpected(r_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (*peek != '-' && (*peek < '0' || *peek > '9')) {
      return std::unexpected(r_.invalid_type_here(expected));
    }
    auto n = r_.parse_number();
    if (!n) return std::unexpected(n.error());
    auto v = check_unsigned(n->unexpected(), max, expected);
    // check_unsigned leaves its error unplaced; place gives it the reader's position after the
    // number.
    if (!v) return std::unexpected(place(v.error()));
    return v;
  }

  ReadResult<bool> read_bool() {
    auto peek = r_.peek_ws();
    if (!peek) return std::unexpected(r_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (*peek == 't' || *peek == 'f') {
      bool value = *peek == 't';
      // parse_ident checks the whole literal, so "tru" fails as a syntax error, not a type error.
      if (auto r = r_.parse_ident(value ? "true" : "false"); !r) return std::unexpected(r.error());
      return value;
    }
    return std::unexpected(r_.invalid_type_here("a boolean"));
  }

  ReadResult<std::string> read_string(std::string_view expected = "a string") {
    auto peek = r_.peek_ws();
    if (!peek) return std::unexpected(r_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (*peek == '"') return r_.parse_string();
    return std::unexpected(r_.invalid_type_here(expected));
  }

  // For an optional value: consumes a null and answers true; anything else is left.
  ReadResult<bool> take_null() {
    auto peek = r_.peek_ws();
    // End of input or any other value answers false and consumes nothing, so the next read reports
    // the problem.
    if (!peek || *peek != 'n') return false;
    if (auto r = r_.parse_ident("null"); !r) return std::unexpected(r.error());
    return true;
  }

  // The value of a variant without data: only null when read directly.
  ReadResult<void> read_unit(std::string_view expected, bool /*empty_object_when_held*/) {
    auto peek = r_.peek_ws();
    if (!peek) return std::unexpected(r_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (*peek == 'n') return r_.parse_ident("null");
    return std::unexpected(r_.invalid_type_here(expected));
  }

  // A variant name (a direct read never accepts an index).
  ReadResult<std::size_t> read_identifier(std::span<const std::string_view> names) {
    // A number here fails as "invalid type: …, expected variant identifier", because direct
    // reading never takes an index.
    auto name = read_string("variant identifier");
    if (!name) return std::unexpected(name.error());
    auto idx = find_variant(*name, names);
    // An unknown name is placed at the reader's position, which is just after the string.
    if (!idx) return std::unexpected(place(idx.error()));
    return idx;
  }

  // The value is parsed into a held copy so it can be read later, once its type is known.
  ReadResult<Content> read_content() { return r_.parse_content(); }

  // A record-shaped value: `on_map(TextMap&)` for the object form, `on_seq(TextSeq&)` for
  // the array form; anything else is refused with `expected`.
  template <class OnMap, class OnSeq>
  ReadResult<void> read_struct(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq);

  template <class OnSeq>
  ReadResult<void> read_seq(OnSeq&& on_seq) {
    // Never called: with map_allowed false, read_compound refuses '{' before choosing a form.
    auto no_map = [](TextMap&) -> ReadResult<void> { return {}; };
    return read_compound("a sequence", false, no_map, on_seq);
  }

  // An externally tagged enumeration: `on_variant(index, access)` reads the variant's data
  // through `access.unit()`, `access.read_struct(...)` or `access.newtype(read)`.
  template <class OnVariant>
  ReadResult<void> read_enum(std::span<const std::string_view> names, OnVariant&& on_variant);

  // An internally tagged enumeration: the tag's variant index and the other members (a Map
  // content) or further elements (a Seq content), held.
  ReadResult<std::pair<std::size_t, Content>> read_tagged(std::string_view tag,
                                                          std::span<const std::string_view> names,
                                                          std::string_view expected);

 private:
  template <class OnMap, class OnSeq>
  ReadResult<void> read_compound(std::string_view expected, bool map_allowed, OnMap&& on_map,
                                 OnSeq&& on_seq);

  TextReader& r_;
};

// Access to the data of one externally tagged variant read directly.
class TextVariant {
 public:
  // bare is true when the variant came as a string alone, so no data follows it in the text.
  TextVariant(TextReader& r, bool bare) : r_(r), bare_(bare) {}

  ReadResult<void> unit() {
    if (bare_) return {};
    // In the single-key object form a variant without data must have null as its value.
    return TextSource(r_).read_unit("unit", false);
  }
  template <class OnMap, class OnSeq>
  ReadResult<void> read_struct(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq) {
    // A bare name cannot carry the fields a struct variant needs.
    if (bare_) return std::unexpected(invalid_type(unit_variant_unexpected(), expected));
    return TextSource(r_).read_struct(expected, on_map, on_seq);
  }
  template <class F>
  ReadResult<void> newtype(F&& read) {
    if (bare_) return std::unexpected(invalid_type(unit_variant_unexpected(), "newtype variant"));
    TextSource s(r_);
    return read(s);
  }

 private:
  TextReader& r_;
  bool bare_;
};

inline ReadResult<std::optional<std::string>> TextMap::next_key() {
  auto more = r_.has_next_key(first_);
  if (!more) return std::unexpected(more.error());
  // An empty optional tells the caller the object has no more members; its closing is checked
  // later by read_compound.
  if (!*more) return std::optional<std::string>();
  auto key = r_.parse_string();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

template <class F>
ReadResult<void> TextMap::value(F&& read) {
  // The colon is read here, so value must come right after next_key.
  if (auto r = r_.parse_colon(); !r) return r;
  TextSource s(r_);
  return read(s);
}

inline ReadResult<void> TextMap::skip_value() {
  if (auto r = r_.parse_colon(); !r) return r;
  return r_.skip_value();
}

template <class F>
ReadResult<bool> TextSeq::next(F&& read) {
  auto more = r_.has_next_element(first_);
  // Both an error and false (closing bracket reached) are passed on unchanged.
  if (!more || !*more) return more;
  TextSource s(r_);
  if (auto r = read(s); !r) return std::unexpected(r.error());
  return true;
}

template <class OnMap, class OnSeq>
ReadResult<void> TextSource::read_struct(std::string_view expected, OnMap&& on_map,
                                         OnSeq&& on_seq) {
  return read_compound(expected, true, on_map, on_seq);
}

template <class OnMap, class OnSeq>
ReadResult<void> TextSource::read_compound(std::string_view expected, bool map_allowed,
                                           OnMap&& on_map, OnSeq&& on_seq) {
  auto peek = r_.peek_ws();
  if (!peek) return std::unexpected(r_.peek_error(SyntaxCode::EofWhileParsingValue));
  bool is_map = *peek == '{';
  if (!(*peek == '[' || (is_map && map_allowed))) {
    return std::unexpected(r_.invalid_type_here(expected));
  }
  // enter can refuse; nesting deeper than 127 levels is the recursion-limit failure.
  if (auto r = r_.enter(); !r) return r;
  ReadResult<void> visited;
  if (is_map) {
    TextMap map(r_);
    visited = on_map(map);
  } else {
    TextSeq seq(r_);
    visited = on_seq(seq);
  }
  // leave runs whether or not the callback succeeded, so the nesting depth stays balanced on that
  // path.
  r_.leave();
  // Unplaced data errors from the callback, such as a missing field, get the position where the
  // reader now stands.
  if (!visited) return std::unexpected(place(visited.error()));
  // The closing brace or bracket must come next. In the array form, extra elements fail here as
  // trailing characters, not invalid length.
  return is_map ? r_.end_map() : r_.end_seq();
}

template <class OnVariant>
ReadResult<void> TextSource::read_enum(std::span<const std::string_view> names,
                                       OnVariant&& on_variant) {
  auto peek = r_.peek_ws();
  if (!peek) return std::unexpected(r_.peek_error(SyntaxCode::EofWhileParsingValue));
  // Bare-name form: the variant is only its name, and on_variant sees a bare access.
  if (*peek == '"') {
    auto idx = read_identifier(names);
    if (!idx) return std::unexpected(idx.error());
    TextVariant access(r_, true);
    if (auto r = on_variant(*idx, access); !r) return std::unexpected(place(r.error()));
    return {};
  }
  // Anything but a string or an object is malformed here, not an invalid type.
  if (*peek != '{') return std::unexpected(r_.peek_error(SyntaxCode::ExpectedSomeValue));
  if (auto r = r_.enter(); !r) return r;
  auto idx = read_identifier(names);
  if (!idx) return std::unexpected(idx.error());
  if (auto r = r_.parse_colon(); !r) return r;
  TextVariant access(r_, false);
  if (auto r = on_variant(*idx, access); !r) return std::unexpected(place(r.error()));
  // Depth is given back before the closing brace is checked. The variant's data has been read by
  // then.
  r_.leave();
  // Exactly one key: a second key is malformed here, not an unknown field.
  auto close = r_.peek_ws();
  if (!close) return std::unexpected(r_.error(SyntaxCode::EofWhileParsingObject));
  // For example {"a":null,"b":1} fails at the comma with ExpectedSomeValue.
  if (*close != '}') return std::unexpected(r_.error(SyntaxCode::ExpectedSomeValue));
  r_.eat();
  return {};
}

// With tag "type", {"x":1,"type":"a"} gives (index of "a", Map {"x":1}), and ["a",1,2] gives
// (index of "a", Seq [1,2]). The fields are held because their meaning depends on the variant.
inline ReadResult<std::pair<std::size_t, Content>> TextSource::read_tagged(
    std::string_view tag, std::span<const std::string_view> names, std::string_view expected) {
  auto peek = r_.peek_ws();
  if (!peek) return std::unexpected(r_.peek_error(SyntaxCode::EofWhileParsingValue));
  if (*peek != '[' && *peek != '{') return std::unexpected(r_.invalid_type_here(expected));
  std::optional<std::size_t> variant;
  Content rest;
  // In the array form the first element is the tag, read by name only.
  auto on_seq = [&](TextSeq& seq) -> ReadResult<void> {
    auto more = seq.next([&](TextSource& s) -> ReadResult<void> {
      auto idx = s.read_identifier(names);
      if (!idx) return std::unexpected(idx.error());
      variant = *idx;
      return {};
    });
    if (!more) return std::unexpected(more.error());
    // An empty array has no tag, so it is refused as a missing tag field.
    if (!*more) return std::unexpected(missing_field(tag));
    rest.type = Content::Type::Seq;
    for (;;) {
      auto element = seq.next([&](TextSource& s) -> ReadResult<void> {
        auto c = s.read_content();
        if (!c) return std::unexpected(c.error());
        rest.seq.push_back(std::move(*c));
        return {};
      });
      if (!element) return std::unexpected(element.error());
      if (!*element) return {};
    }
  };
  auto on_map = [&](TextMap& map) -> ReadResult<void> {
    rest.type = Content::Type::Map;
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // The tag may come before, between or after the other members. They are held in their order,
      // duplicates included.
      if (**key == tag) {
        // A second tag member is refused even when it names the same variant.
        if (variant) return std::unexpected(duplicate_field(tag));
        auto r = map.value([&](TextSource& s) -> ReadResult<void> {
          auto idx = s.read_identifier(names);
          if (!idx) return std::unexpected(idx.error());
          variant = *idx;
          return {};
        });
        if (!r) return r;
        continue;
      }
      auto r = map.value([&](TextSource& s) -> ReadResult<void> {
        auto c = s.read_content();
        if (!c) return std::unexpected(c.error());
        // The key is moved out because nothing reads it after this member.
        rest.map.push_back(ContentEntry{std::move(**key), std::move(*c)});
        return {};
      });
      if (!r) return r;
    }
    // An object without the tag member is refused once every member has been read.
    if (!variant) return std::unexpected(missing_field(tag));
    return {};
  };
  if (auto r = read_struct(expected, on_map, on_seq); !r) return std::unexpected(r.error());
  // Both callbacks succeed only after setting variant, so it holds a value here.
  return std::pair<std::size_t, Content>(*variant, std::move(rest));
}

// ---------------------------------------------------------------------------------------
// Reading a held value.

class HeldSource;

// Walks a held object's entries in order, duplicates included; entries_ must outlive the map.
class HeldMap {
 public:
  explicit HeldMap(const std::vector<ContentEntry>& entries) : entries_(entries) {}
  ReadResult<std::optional<std::string>> next_key() {
    if (next_ == entries_.size()) return std::optional<std::string>();
    return std::optional<std::string>(entries_[next_++].key);
  }
  template <class F>
  ReadResult<void> value(F&& read);
  // A held value needs no consuming, so skipping does nothing.
  ReadResult<void> skip_value() { return {}; }

 private:
  const std::vector<ContentEntry>& entries_;
  std::size_t next_ = 0;
};

class HeldSeq {
 public:
  explicit HeldSeq(const std::vector<Content>& elements) : elements_(elements) {}
  template <class F>
  ReadResult<bool> next(F&& read);
  // Elements that no field took make the held array form too long.
  ReadResult<void> end() const {
    if (next_ == elements_.size()) return {};
    return std::unexpected(invalid_length(elements_.size(), elements_in_sequence(next_)));
  }

 private:
  const std::vector<Content>& elements_;
  std::size_t next_ = 0;
};

class HeldSource {
 public:
  static constexpr bool kHeld = true;
  explicit HeldSource(const Content& c) : c_(c) {}

  // Held errors stay unplaced; the text reader that surfaces them gives them its position.
  ReadError place(ReadError err) const { return err; }

  ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) const {
    // Non-number kinds fail as invalid type. Number kinds go on: a stored out-of-range error comes
    // first, and check_unsigned then refuses floats and out-of-bounds integers.
    if (c_.type == Content::Type::String || c_.type == Content::Type::Seq ||
        c_.type == Content::Type::Map || c_.type == Content::Type::Null ||
        c_.type == Content::Type::Bool) {
      return std::unexpected(wrong_type(expected));
    }
    if (c_.out_of_range) return std::unexpected(*c_.out_of_range);
    return check_unsigned(c_.unexpected(), max, expected);
  }

  ReadResult<bool> read_bool() const {
    if (c_.type == Content::Type::Bool) return c_.b;
    return std::unexpected(wrong_type("a boolean"));
  }

  ReadResult<std::string> read_string(std::string_view expected = "a string") const {
    if (c_.type == Content::Type::String) return c_.s;
    return std::unexpected(wrong_type(expected));
  }

  // Only Null answers true. Nothing is consumed either way.
  ReadResult<bool> take_null() const { return c_.type == Content::Type::Null; }

  ReadResult<void> read_unit(std::string_view expected, bool empty_object_when_held) const {
    if (c_.type == Content::Type::Null) return {};
    // Held reading also accepts an empty object as the value of a variant without data.
    if (empty_object_when_held && c_.type == Content::Type::Map && c_.map.empty()) return {};
    return std::unexpected(wrong_type(expected));
  }

  // A variant name, or (held only) the variant's index in declaration order.
  ReadResult<std::size_t> read_identifier(std::span<const std::string_view> names) const {
    if (c_.type == Content::Type::String) return find_variant(c_.s, names);
    if (c_.type == Content::Type::U64) {
      // With 3 names, index 2 selects the third variant, while 3 fails with "expected variant
      // index 0 <= i < 3".
      if (c_.u < names.size()) return static_cast<std::size_t>(c_.u);
      return std::unexpected(
          invalid_value(c_.unexpected(), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    return std::unexpected(wrong_type("variant identifier"));
  }

  // Returns a copy of the held value.
  ReadResult<Content> read_content() const { return c_; }

  template <class OnMap, class OnSeq>
  ReadResult<void> read_struct(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq) const {
    if (c_.type == Content::Type::Map) {
      HeldMap map(c_.map);
      return on_map(map);
    }
    if (c_.type == Content::Type::Seq) {
      HeldSeq seq(c_.seq);
      if (auto r = on_seq(seq); !r) return r;
      // Elements left over fail as invalid length, where a direct read reports trailing
      // characters.
      return seq.end();
    }
    return std::unexpected(wrong_type(expected));
  }

  template <class OnSeq>
  ReadResult<void> read_seq(OnSeq&& on_seq) const {
    if (c_.type != Content::Type::Seq) {
      return std::unexpected(wrong_type("a sequence"));
    }
    HeldSeq seq(c_.seq);
    if (auto r = on_seq(seq); !r) return r;
    return seq.end();
  }

  template <class OnVariant>
  ReadResult<void> read_enum(std::span<const std::string_view> names, OnVariant&& on_variant) const;

  ReadResult<std::pair<std::size_t, Content>> read_tagged(std::string_view tag,
                                                          std::span<const std::string_view> names,
                                                          std::string_view expected) const {
    Content rest;
    std::optional<std::size_t> variant;
    if (c_.type == Content::Type::Seq) {
      if (c_.seq.empty()) return std::unexpected(missing_field(tag));
      // The tag may be a name or an index, since the element is itself held.
      auto idx = HeldSource(c_.seq.front()).read_identifier(names);
      if (!idx) return std::unexpected(idx.error());
      rest.type = Content::Type::Seq;
      // The remaining elements are copied, so rest does not depend on c_.
      rest.seq.assign(c_.seq.begin() + 1, c_.seq.end());
      return std::pair<std::size_t, Content>(*idx, std::move(rest));
    }
    if (c_.type != Content::Type::Map) {
      return std::unexpected(wrong_type(expected));
    }
    rest.type = Content::Type::Map;
    // Entries other than the tag are copied in order. A second tag entry fails as a duplicate
    // field.
    for (const auto& entry : c_.map) {
      if (entry.key != tag) {
        rest.map.push_back(entry);
        continue;
      }
      if (variant) return std::unexpected(duplicate_field(tag));
      auto idx = HeldSource(entry.value).read_identifier(names);
      if (!idx) return std::unexpected(idx.error());
      variant = *idx;
    }
    if (!variant) return std::unexpected(missing_field(tag));
    return std::pair<std::size_t, Content>(*variant, std::move(rest));
  }

 private:
  // The held value is not of the kind `expected` names. No typed value holds a float, so a
  // number beyond a double's range always ends here, refused as when it is read directly.
  ReadError wrong_type(std::string_view expected) const {
    if (c_.out_of_range) return *c_.out_of_range;
    return invalid_type(c_.unexpected(), expected);
  }

  const Content& c_;
};

class HeldVariant {
 public:
  // value_ is null when the variant came as a held string alone.
  explicit HeldVariant(const Content* value) : value_(value) {}

  ReadResult<void> unit() const {
    if (value_ == nullptr) return {};
    // Held data for a variant without data may be null or {}.
    return HeldSource(*value_).read_unit("unit", true);
  }
  template <class OnMap, class OnSeq>
  ReadResult<void> read_struct(std::string_view expected, OnMap&& on_map, OnSeq&& on_seq) const {
    if (value_ == nullptr)
      return std::unexpected(invalid_type(unit_variant_unexpected(), expected));
    return HeldSource(*value_).read_struct(expected, on_map, on_seq);
  }
  template <class F>
  ReadResult<void> newtype(F&& read) const {
    if (value_ == nullptr) {
      return std::unexpected(invalid_type(unit_variant_unexpected(), "newtype variant"));
    }
    HeldSource s(*value_);
    return read(s);
  }

 private:
  const Content* value_;  // not owning; null for the bare-name form
};

template <class F>
ReadResult<void> HeldMap::value(F&& read) {
  // Reads the entry whose key next_key returned last, so value must follow next_key.
  HeldSource s(entries_[next_ - 1].value);
  return read(s);
}

template <class F>
ReadResult<bool> HeldSeq::next(F&& read) {
  // Answers false once every element has been taken; nothing is read then.
  if (next_ == elements_.size()) return false;
  HeldSource s(elements_[next_++]);
  if (auto r = read(s); !r) return std::unexpected(r.error());
  return true;
}

template <class OnVariant>
ReadResult<void> HeldSource::read_enum(std::span<const std::string_view> names,
                                       OnVariant&& on_variant) const {
  // A held string is the bare-name form, so the variant has no data.
  if (c_.type == Content::Type::String) {
    auto idx = find_variant(c_.s, names);
    if (!idx) return std::unexpected(idx.error());
    HeldVariant access(nullptr);
    return on_variant(*idx, access);
  }
  if (c_.type != Content::Type::Map) {
    return std::unexpected(wrong_type("string or map"));
  }
  // {} and objects with two or more entries fail as an invalid value here; direct reading reports
  // a syntax error instead.
  if (c_.map.size() != 1) {
    return std::unexpected(invalid_value(c_.unexpected(), "map with a single key"));
  }
  auto idx = find_variant(c_.map.front().key, names);
  if (!idx) return std::unexpected(idx.error());
  // The access points into c_, which must stay alive while on_variant runs.
  HeldVariant access(&c_.map.front().value);
  return on_variant(*idx, access);
}

}  // namespace tolvar_transport::json
