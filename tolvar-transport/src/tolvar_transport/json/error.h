// Failures of reading JSON text into protocol values.
//
// Every refusal of a client line is one `ReadError`: its kind, where it was found and a
// description. The descriptions follow the wording clients of this protocol already know
// (for example "missing field `token`" or "invalid type: string \"x\", expected u64").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tolvar_transport::json {

enum class ErrorKind {
  Syntax,              // malformed JSON
  EndOfInput,          // the text ends inside a value or before any value
  TrailingCharacters,  // something other than whitespace after the value
  RecursionLimit,      // nesting deeper than 127 levels
  InvalidType,         // a JSON value of the wrong kind
  InvalidValue,        // right kind, value out of range
  InvalidLength,       // an array form of the wrong length
  UnknownVariant,
  MissingField,
  DuplicateField,
  UnknownField,
};

std::string_view error_kind_name(ErrorKind kind);

struct ReadError {
  ErrorKind kind = ErrorKind::Syntax;
  // 1-based line and byte column within the line; line 0 means "not yet placed": errors
  // raised while reading a held value get the position of the text reader that surfaces them.
  std::size_t line = 0;
  std::size_t column = 0;
  std::string description;
  // The description with every text taken from the line (a string value, the name of an
  // unknown variant or field) replaced by its length: what a log may show, since the line
  // may carry a session token or a stream key in any place. Empty when the description
  // quotes nothing of the line.
  std::string loggable;

  // The description followed by " at line L column C" when the position is known.
  std::string message() const;
  // The same with the loggable description.
  std::string log_message() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// What a value turned out to be, for "invalid type"/"invalid value" descriptions.
struct Unexpected {
  enum class Kind { Bool, Unsigned, Signed, Float, Str, Unit, Seq, Map, UnitVariant, Other };
  Kind kind = Kind::Other;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;  // not owning: only used while the description is built

  // `withhold`: a string is shown by its length only (see ReadError::loggable).
  std::string describe(bool withhold = false) const;
};

// Builders for the data-level failures; the position is left unset.
ReadError invalid_type(const Unexpected& got, std::string_view expected);
ReadError invalid_value(const Unexpected& got, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
ReadError unknown_field(std::string_view name, std::span<const std::string_view> expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);

// A failure of writing a value (the only one: a path that is not valid Unicode).
struct WriteError {
  std::string message;
};

using WriteResult = std::expected<void, WriteError>;

}  // namespace tolvar_transport::json
