#include "tolvar_transport/json/error.h"

#include <fmt/format.h>

#include "tolvar_transport/json/debug_text.h"
#include "tolvar_transport/json/number_text.h"

namespace tolvar_transport::json {
namespace {

// 0 names give "", 1 gives "`a`", 2 give "`a` or `b`", and 3 give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The position starts at 0/0, meaning not yet placed. An empty loggable means log_message falls
// back to the description.
ReadError data_error(ErrorKind kind, std::string description, std::string loggable = {}) {
  return ReadError{kind, 0, 0, std::move(description), std::move(loggable)};
}

// A text of the client's, as a log shows it.
std::string withheld(std::string_view text) {
  // Only the length is kept: "abc" becomes "<3 bytes withheld>".
  return fmt::format("<{} bytes withheld>", text.size());
}

std::string at_position(std::string_view description, std::size_t line, std::size_t column) {
  // An unplaced error keeps its bare description, with no position suffix.
  if (line == 0) return std::string(description);
  return fmt::format("{} at line {} column {}", description, line, column);
}

// "invalid type" and "invalid value" descriptions, with and without the client's text.
ReadError unexpected_error(ErrorKind kind, std::string_view what, const Unexpected& got,
                           std::string_view expected) {
  auto text = [&](bool withhold) {
    return fmt::format("{}: {}, expected {}", what, got.describe(withhold), expected);
  };
  // Only a string value is withheld. For other kinds the log can show the description itself, so
  // loggable is left empty.
  return data_error(kind, text(false), got.kind == Unexpected::Kind::Str ? text(true) : "");
}

// "unknown variant" and "unknown field" descriptions.
ReadError unknown_name(ErrorKind kind, std::string_view what, std::string_view name,
                       std::span<const std::string_view> expected, std::string_view none) {
  auto text = [&](std::string_view shown) {
    if (expected.empty()) return fmt::format("unknown {} {}, {}", what, shown, none);
    return fmt::format("unknown {} {}, expected {}", what, shown, one_of(expected));
  };
  // The name always comes from the client's text, so loggable is always set. Unknown variant "x"
  // with names a, b gives "unknown variant `x`, expected `a` or `b`" and logs "unknown variant <1
  // bytes withheld>, expected `a` or `b`".
  return data_error(kind, text(fmt::format("`{}`", name)), text(withheld(name)));
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Syntax: return "syntax";
    case ErrorKind::EndOfInput: return "end of input";
    case ErrorKind::TrailingCharacters: return "trailing characters";
    case ErrorKind::RecursionLimit: return "recursion limit";
    case ErrorKind::InvalidType: return "invalid type";
    case ErrorKind::InvalidValue: return "invalid value";
    case ErrorKind::InvalidLength: return "invalid length";
    case ErrorKind::UnknownVariant: return "unknown variant";
    case ErrorKind::MissingField: return "missing field";
    case ErrorKind::DuplicateField: return "duplicate field";
    case ErrorKind::UnknownField: return "unknown field";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string ReadError::message() const {
  return at_position(description, line, column);
}

std::string ReadError::log_message() const {
  // Falls back to the description when it quotes nothing of the client's text.
  return at_position(loggable.empty() ? description : loggable, line, column);
}

std::string Unexpected::describe(bool withhold) const {
  switch (kind) {
    case Kind::Bool: return fmt::format("boolean `{}`", b ? "true" : "false");
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: {
      std::string text = "floating point `";
      // The plain form never uses an exponent, so 1e-7 is described as "floating point
      // `0.0000001`".
      append_plain_f64(text, f);
      return text + "`";
    }
    case Kind::Str: {
      if (withhold) return "string " + withheld(s);
      std::string text = "string ";
      append_debug_string(text, s);
      return text;
    }
    case Kind::Unit: return "null";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
    case Kind::Other: break;
  }
  // For Other, s holds the whole phrase and is returned as it is, with or without withhold.
  return std::string(s);
}

ReadError invalid_type(const Unexpected& got, std::string_view expected) {
  return unexpected_error(ErrorKind::InvalidType, "invalid type", got, expected);
}

ReadError invalid_value(const Unexpected& got, std::string_view expected) {
  return unexpected_error(ErrorKind::InvalidValue, "invalid value", got, expected);
}

// Quotes only numbers and the expected text, so there is no loggable form.
ReadError invalid_length(std::size_t length, std::string_view expected) {
  return data_error(ErrorKind::InvalidLength,
                    fmt::format("invalid length {}, expected {}", length, expected));
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return unknown_name(ErrorKind::UnknownVariant, "variant", name, expected,
                      "there are no variants");
}

ReadError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return unknown_name(ErrorKind::UnknownField, "field", name, expected, "there are no fields");
}

// The loggable is left empty, so a log shows this description unchanged.
ReadError missing_field(std::string_view name) {
  return data_error(ErrorKind::MissingField, fmt::format("missing field `{}`", name));
}

// Like missing_field: only the name is quoted and no loggable form is made.
ReadError duplicate_field(std::string_view name) {
  return data_error(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name));
}

}  // namespace tolvar_transport::json
