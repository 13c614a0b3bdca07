#include "tolvar_transport/json/error.h"

#include <fmt/format.h>

#include "tolvar_transport/json/debug_text.h"
#include "tolvar_transport/json/number_text.h"

namespace tolvar_transport::json {
namespace {

ReadError data_error(ErrorKind kind, std::string description) {
  return ReadError{kind, 0, 0, std::move(description)};
}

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
  return "unknown";
}

std::string ReadError::message() const {
  if (line == 0) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Bool: return fmt::format("boolean `{}`", b ? "true" : "false");
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: {
      std::string text = "floating point `";
      append_plain_f64(text, f);
      return text + "`";
    }
    case Kind::Str: {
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
  return std::string(s);
}

ReadError invalid_type(const Unexpected& got, std::string_view expected) {
  return data_error(ErrorKind::InvalidType,
                    fmt::format("invalid type: {}, expected {}", got.describe(), expected));
}

ReadError invalid_value(const Unexpected& got, std::string_view expected) {
  return data_error(ErrorKind::InvalidValue,
                    fmt::format("invalid value: {}, expected {}", got.describe(), expected));
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return data_error(ErrorKind::InvalidLength,
                    fmt::format("invalid length {}, expected {}", length, expected));
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return data_error(ErrorKind::UnknownVariant,
                      fmt::format("unknown variant `{}`, there are no variants", name));
  }
  return data_error(ErrorKind::UnknownVariant,
                    fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)));
}

ReadError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return data_error(ErrorKind::UnknownField,
                      fmt::format("unknown field `{}`, there are no fields", name));
  }
  return data_error(ErrorKind::UnknownField,
                    fmt::format("unknown field `{}`, expected {}", name, one_of(expected)));
}

ReadError missing_field(std::string_view name) {
  return data_error(ErrorKind::MissingField, fmt::format("missing field `{}`", name));
}

ReadError duplicate_field(std::string_view name) {
  return data_error(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name));
}

}  // namespace tolvar_transport::json
