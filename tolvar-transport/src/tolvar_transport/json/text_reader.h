// The tokenizer under every direct read: a pull reader over one JSON text.
//
// Typed readers pull exactly the tokens they expect, so a failure is reported where it is
// met, with the kind that belongs to it: a wrong type early in a line wins over malformed
// text later in it. Values that no field takes are walked without recursion and do not
// count against the nesting budget; every object or array read into a value does.
// Not thread-safe; one reader per text, used on one thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar_transport/json/content.h"
#include "tolvar_transport/json/error.h"

namespace tolvar_transport::json {

// A JSON number classified as serde_json does: a plain non-negative integer that fits 64
// bits is U64, a negative one that fits is I64, everything else (-0, fractions, exponents,
// integers too long) is F64.
struct Number {
  enum class Kind { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Well-formed, but beyond the range of a double.
  bool overflows() const { return kind == Kind::F64 && std::isinf(f); }
  Unexpected unexpected() const;
};

// Texts of the syntax-level failures.
enum class SyntaxCode {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

class TextReader {
 public:
  // Nesting levels allowed: the 128th level is refused.
  static constexpr int kDepthBudget = 128;

  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips whitespace and returns the next byte without consuming it; nullopt at the end.
  std::optional<unsigned char> peek_ws();
  void eat() { ++pos_; }

  // Failures placed at the last consumed byte, or at the byte just peeked.
  ReadError error(SyntaxCode code) const;
  ReadError peek_error(SyntaxCode code) const;
  // Gives an unplaced error (one from a held value or a type check) the current position.
  ReadError place(ReadError err) const;

  // Each token reader expects the reader to stand at the token's first byte.
  ReadResult<void> parse_ident(std::string_view word);  // "null", "true", "false"
  ReadResult<std::string> parse_string();
  // A number for a typed value: one beyond a double's range is refused (number out of range).
  ReadResult<Number> parse_number();
  ReadResult<void> skip_value();
  ReadResult<Content> parse_content();

  // Opening an object or array read into a value: counts one level (refused at the 128th)
  // and consumes the bracket. `leave` gives the level back.
  ReadResult<void> enter();
  void leave() { ++remaining_depth_; }

  // serde_json's element and key stepping: `first` is true before the first element.
  ReadResult<bool> has_next_element(bool& first);
  ReadResult<bool> has_next_key(bool& first);
  ReadResult<void> parse_colon();
  ReadResult<void> end_seq();
  ReadResult<void> end_map();
  // Only whitespace may follow the value.
  ReadResult<void> end();

  // The failure for a value of the wrong kind where `expected` was wanted. Reads the value
  // to describe it (so malformed text in it is reported as such).
  ReadError invalid_type_here(std::string_view expected);

 private:
  ReadResult<void> scan_string(std::string* out);
  ReadResult<char32_t> parse_hex4();
  ReadResult<void> scan_utf8(std::string* out);
  ReadResult<Number> scan_number(bool skipping);
  ReadResult<void> skip_scalar(unsigned char peek);
  ReadResult<Content> parse_content_compound(unsigned char open);
  ReadError at(SyntaxCode code, std::size_t offset) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kDepthBudget;
};

}  // namespace tolvar_transport::json
