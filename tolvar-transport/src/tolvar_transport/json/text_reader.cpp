/*
 * Reads JSON text from `text_` with a byte cursor `pos_`, either building typed results (strings,
 * `Number`, whole `Content` trees) or walking values only to check them and move past them.
 * Callers look at the next byte with `peek_ws` and then call the matching parse step. Containers
 * are read with `has_next_element` or `has_next_key`, `parse_colon`, and then `end_seq` or
 * `end_map`, and `end` refuses anything left after the top-level value. Nesting depth is counted
 * through `remaining_depth_`, with `enter` paired with `leave`. Each error has a `SyntaxCode`,
 * which sets its message and kind, and a line and column worked out by rescanning the text.
 */
#include "tolvar_transport/json/text_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace tolvar_transport::json {
namespace {

// Only these four bytes count as JSON whitespace, so form feed or vertical tab between tokens is
// an error.
bool is_ws(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Fixed message for each code, with "syntax error" for a value outside the listed enumerators.
std::string_view syntax_text(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxCode::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxCode::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxCode::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxCode::ExpectedColon: return "expected `:`";
    case SyntaxCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::ExpectedSomeIdent: return "expected ident";
    case SyntaxCode::ExpectedSomeValue: return "expected value";
    case SyntaxCode::InvalidEscape: return "invalid escape";
    case SyntaxCode::InvalidNumber: return "invalid number";
    case SyntaxCode::NumberOutOfRange: return "number out of range";
    case SyntaxCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::KeyMustBeAString: return "key must be a string";
    case SyntaxCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxCode::TrailingComma: return "trailing comma";
    case SyntaxCode::TrailingCharacters: return "trailing characters";
    case SyntaxCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "syntax error";
}

// The four EOF codes become EndOfInput, trailing characters and the recursion limit get their own
// kinds, and every other code is a plain syntax error.
ErrorKind syntax_kind(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofWhileParsingList:
    case SyntaxCode::EofWhileParsingObject:
    case SyntaxCode::EofWhileParsingString:
    case SyntaxCode::EofWhileParsingValue: return ErrorKind::EndOfInput;
    case SyntaxCode::TrailingCharacters: return ErrorKind::TrailingCharacters;
    case SyntaxCode::RecursionLimitExceeded: return ErrorKind::RecursionLimit;
    default: return ErrorKind::Syntax;
  }
}

// Encodes a code point as 1 to 4 UTF-8 bytes. Example: U+00E9 is below 0x800, so it becomes
// 0xC0|(0xE9>>6)=0xC3 and then 0x80|(0xE9&0x3F)=0xA9. Callers pass at most 0x10FFFF: four hex
// digits, or a combined surrogate pair.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Describes a content value for a type error. Null reports as Unit, and sequences and maps carry
// only their kind, not their elements.
Unexpected Content::unexpected() const {
  Unexpected u;
  switch (type) {
    case Type::Null: u.kind = Unexpected::Kind::Unit; break;
    case Type::Bool: u.kind = Unexpected::Kind::Bool, u.b = b; break;
    case Type::U64: u.kind = Unexpected::Kind::Unsigned, u.u = this->u; break;
    case Type::I64: u.kind = Unexpected::Kind::Signed, u.i = i; break;
    case Type::F64: u.kind = Unexpected::Kind::Float, u.f = f; break;
    case Type::String: u.kind = Unexpected::Kind::Str, u.s = s; break;
    case Type::Seq: u.kind = Unexpected::Kind::Seq; break;
    case Type::Map: u.kind = Unexpected::Kind::Map; break;
  }
  return u;
}

// The same description for a bare number, keeping its signed, unsigned or float payload.
Unexpected Number::unexpected() const {
  Unexpected u;
  switch (kind) {
    case Kind::U64: u.kind = Unexpected::Kind::Unsigned, u.u = this->u; break;
    case Kind::I64: u.kind = Unexpected::Kind::Signed, u.i = i; break;
    case Kind::F64: u.kind = Unexpected::Kind::Float, u.f = f; break;
  }
  return u;
}

// Moves `pos_` past whitespace even when the text ends, and returns the next byte without
// consuming it, or nullopt at the end.
std::optional<unsigned char> TextReader::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  if (pos_ == text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[pos_]);
}

ReadError TextReader::at(SyntaxCode code, std::size_t offset) const {
  ReadError err{syntax_kind(code), 1, 0, std::string(syntax_text(code)), {}};
  for (std::size_t k = 0; k < offset; ++k) {
    if (text_[k] == '\n') {
      ++err.line;
      err.column = 0;
    } else {
      ++err.column;
    }
  }
  return err;
}

// Used after the offending byte has been consumed: counting up to `pos_` puts the column on that
// byte.
ReadError TextReader::error(SyntaxCode code) const {
  return at(code, pos_);
}

ReadError TextReader::peek_error(SyntaxCode code) const {
  return at(code, std::min(text_.size(), pos_ + 1));
}

// An error whose line is non-zero already has a position and is returned as is. Otherwise only the
// line and column of `pos_` are taken, and the error's own kind and message stay; the syntax code
// here serves only to compute the position.
ReadError TextReader::place(ReadError err) const {
  if (err.line != 0) return err;
  ReadError placed = at(SyntaxCode::ExpectedSomeValue, pos_);
  err.line = placed.line;
  err.column = placed.column;
  return err;
}

// The caller has already matched `word[0]`, and the remaining letters are compared byte by byte.
// On a mismatch `pos_` is already past the bad byte, so `error` points at it. Input "nul" at the
// end of the text gives EofWhileParsingValue.
ReadResult<void> TextReader::parse_ident(std::string_view word) {
  ++pos_;  // the first letter, already seen by the caller
  for (char c : word.substr(1)) {
    if (pos_ == text_.size()) return std::unexpected(error(SyntaxCode::EofWhileParsingValue));
    if (text_[pos_++] != c) return std::unexpected(error(SyntaxCode::ExpectedSomeIdent));
  }
  return {};
}

// `pos_` must be on the opening quote. It is skipped, and the decoded text is collected up to and
// including the closing quote.
ReadResult<std::string> TextReader::parse_string() {
  ++pos_;
  std::string out;
  if (auto r = scan_string(&out); !r) return std::unexpected(r.error());
  return out;
}

// Reads exactly four hex digits of either case. Text shorter than four bytes moves `pos_` to the
// end and reports EOF. Example: "00e9" builds 0, 0, 0xE, then 0xE9.
ReadResult<char32_t> TextReader::parse_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(SyntaxCode::EofWhileParsingString));
  }
  char32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    auto c = static_cast<unsigned char>(text_[pos_++]);
    int digit = is_digit(c)              ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) return std::unexpected(error(SyntaxCode::InvalidEscape));
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// Called with `pos_` on a byte of 0x80 or more. The lead byte gives the length (110xxxxx is 2,
// 1110xxxx is 3, 11110xxx is 4), and a stray continuation byte or a 5-byte-style lead gives 0 and
// is refused. A valid sequence is copied to `out` byte for byte.
ReadResult<void> TextReader::scan_utf8(std::string* out) {
  // Strings reaching typed values are valid UTF-8: the line arrives as raw bytes.
  auto b0 = static_cast<unsigned char>(text_[pos_]);
  // Example: 0xC3>>5 is 6, so the length is 2. 0xE2>>4 is 14, so the length is 3.
  int len = (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || text_.size() - pos_ < static_cast<std::size_t>(len)) {
    ++pos_;
    return std::unexpected(error(SyntaxCode::InvalidUnicodeCodePoint));
  }
  char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text_[pos_ + k]);
    if ((b >> 6) != 2) {
      pos_ += k;
      return std::unexpected(error(SyntaxCode::InvalidUnicodeCodePoint));
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Example: C0 80 decodes to 0 with length 2, which is overlong. Surrogate code points written
  // directly as UTF-8 and values above U+10FFFF are refused the same way.
  bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    pos_ += len;
    return std::unexpected(error(SyntaxCode::InvalidUnicodeCodePoint));
  }
  // `out` is null when the string is only validated or skipped.
  if (out != nullptr) out->append(text_.substr(pos_, len));
  pos_ += len;
  return {};
}

// Starts just after the opening quote and on success leaves `pos_` past the closing quote. With a
// null `out` it only validates.
ReadResult<void> TextReader::scan_string(std::string* out) {
  for (;;) {
    if (pos_ == text_.size()) return std::unexpected(error(SyntaxCode::EofWhileParsingString));
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Raw bytes below 0x20 must be escaped inside a string.
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error(SyntaxCode::ControlCharacterWhileParsingString));
    }
    if (c >= 0x80) {
      if (auto r = scan_utf8(out); !r) return r;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      if (out != nullptr) *out += static_cast<char>(c);
      continue;
    }
    if (pos_ == text_.size()) return std::unexpected(error(SyntaxCode::EofWhileParsingString));
    char escape = text_[pos_++];
    char plain = 0;
    switch (escape) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return std::unexpected(error(SyntaxCode::InvalidEscape));
    }
    if (escape != 'u') {
      if (out != nullptr) *out += plain;
      continue;
    }
    auto first = parse_hex4();
    if (!first) return std::unexpected(first.error());
    char32_t cp = *first;
    // A low surrogate that no high surrogate comes before.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(error(SyntaxCode::LoneLeadingSurrogateInHexEscape));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.size() - pos_ < 2) {
        pos_ = text_.size();
        return std::unexpected(error(SyntaxCode::EofWhileParsingString));
      }
      if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        return std::unexpected(error(SyntaxCode::UnexpectedEndOfHexEscape));
      }
      pos_ += 2;
      auto second = parse_hex4();
      if (!second) return std::unexpected(second.error());
      if (*second < 0xDC00 || *second > 0xDFFF) {
        return std::unexpected(error(SyntaxCode::LoneLeadingSurrogateInHexEscape));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, cp);
  }
}

// Typed read. A number that scans cleanly but whose `overflows()` reports true is refused here,
// positioned at the number's end.
ReadResult<Number> TextReader::parse_number() {
  auto n = scan_number(false);
  if (n && n->overflows()) return std::unexpected(error(SyntaxCode::NumberOutOfRange));
  return n;
}

// One scanner for typed and skipped numbers. They differ only in how a number cut off by
// the end of the text is reported (end of input when typed, invalid number when skipped).
// A well-formed number too large for a double is scanned as infinity: JSON allows it, and
// only a typed value that has to hold it refuses it (`parse_number`, held reads).
ReadResult<Number> TextReader::scan_number(bool skipping) {
  // `start` includes any minus sign, so `digits` is the full number text.
  const std::size_t start = pos_;
  auto peek = [&]() -> unsigned char {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0;
  };
  // `peeked` chooses whether the reported position is one past `pos_`, as `peek_error` computes
  // it.
  auto cut_off = [&](bool peeked) {
    if (skipping)
      return std::unexpected(peeked ? peek_error(SyntaxCode::InvalidNumber)
                                    : error(SyntaxCode::InvalidNumber));
    return std::unexpected(peeked ? peek_error(SyntaxCode::EofWhileParsingValue)
                                  : error(SyntaxCode::EofWhileParsingValue));
  };
  bool negative = peek() == '-';
  if (negative) ++pos_;
  if (pos_ == text_.size()) return cut_off(false);
  unsigned char lead = static_cast<unsigned char>(text_[pos_++]);
  // A leading zero cannot be followed by more digits. "01" is refused, while "0", "0.5" and "0e1"
  // pass.
  if (lead == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(SyntaxCode::InvalidNumber));
  } else if (is_digit(lead)) {
    while (is_digit(peek())) ++pos_;
  } else {
    return std::unexpected(error(SyntaxCode::InvalidNumber));
  }
  bool integral = true;
  // A fraction needs at least one digit after the dot. "1." at the end is cut off, and "1.x" is an
  // invalid number.
  if (peek() == '.') {
    ++pos_;
    integral = false;
    if (!is_digit(peek())) {
      if (pos_ == text_.size()) return cut_off(true);
      return std::unexpected(peek_error(SyntaxCode::InvalidNumber));
    }
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    integral = false;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ == text_.size()) return cut_off(false);
    // The exponent needs a digit after its optional sign. "1e+" at the end is cut off, and "1ex"
    // is invalid.
    if (!is_digit(static_cast<unsigned char>(text_[pos_++]))) {
      return std::unexpected(error(SyntaxCode::InvalidNumber));
    }
    while (is_digit(peek())) ++pos_;
  }
  std::string_view digits = text_.substr(start, pos_ - start);
  Number n;
  if (integral) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : digits.substr(negative ? 1 : 0)) {
      auto d = static_cast<std::uint64_t>(c - '0');
      // Checks magnitude*10+d > max without overflowing. 18446744073709551615 fits, and one more
      // digit sets `overflow`, so the number falls through to F64.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    constexpr std::uint64_t kMinI64Magnitude = std::uint64_t{1} << 63;
    if (!overflow && !negative) {
      n.kind = Number::Kind::U64;
      n.u = magnitude;
      return n;
    }
    // -0 and negatives below the 64-bit range become floating point, as serde_json does.
    if (!overflow && magnitude != 0 && magnitude <= kMinI64Magnitude) {
      n.kind = Number::Kind::I64;
      n.i = magnitude == kMinI64Magnitude ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
      return n;
    }
  }
  n.kind = Number::Kind::F64;
  // `strtod` parses the exact scanned text. Skipping callers discard the Number, so the conversion
  // is left out.
  if (!skipping) n.f = std::strtod(std::string(digits).c_str(), nullptr);
  return n;
}

// Decrements the depth budget before entering a container and refuses once it reaches zero.
// Otherwise it consumes the opening bracket. `leave` undoes the decrement after the contents.
ReadResult<void> TextReader::enter() {
  if (--remaining_depth_ == 0)
    return std::unexpected(peek_error(SyntaxCode::RecursionLimitExceeded));
  ++pos_;
  return {};
}

// `first` records whether an element has been read yet. A `]` returns false without consuming it,
// for `end_seq`. Later elements need a comma, and a comma followed by `]` is a trailing comma.
ReadResult<bool> TextReader::has_next_element(bool& first) {
  auto peek = peek_ws();
  if (!peek) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingList));
  if (*peek == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*peek != ',') return std::unexpected(peek_error(SyntaxCode::ExpectedListCommaOrEnd));
  ++pos_;
  auto next = peek_ws();
  if (!next) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
  if (*next == ']') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
  return true;
}

// Same as for lists, but every member must start with a quote. `pos_` is left on that quote for
// `parse_string`.
ReadResult<bool> TextReader::has_next_key(bool& first) {
  auto peek = peek_ws();
  if (!peek) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
  if (*peek == '}') return false;
  if (first) {
    first = false;
    if (*peek == '"') return true;
    return std::unexpected(peek_error(SyntaxCode::KeyMustBeAString));
  }
  if (*peek != ',') return std::unexpected(peek_error(SyntaxCode::ExpectedObjectCommaOrEnd));
  ++pos_;
  auto next = peek_ws();
  if (!next) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
  if (*next == '"') return true;
  if (*next == '}') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
  return std::unexpected(peek_error(SyntaxCode::KeyMustBeAString));
}

// Whitespace may come before the colon, and only the colon is consumed.
ReadResult<void> TextReader::parse_colon() {
  auto peek = peek_ws();
  if (!peek) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
  if (*peek != ':') return std::unexpected(peek_error(SyntaxCode::ExpectedColon));
  ++pos_;
  return {};
}

// Consumes the `]` that `has_next_element` saw. When a caller stops reading early, a comma then
// `]` is reported as a trailing comma and anything else as trailing characters.
ReadResult<void> TextReader::end_seq() {
  auto peek = peek_ws();
  if (!peek) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingList));
  if (*peek == ']') {
    ++pos_;
    return {};
  }
  if (*peek == ',') {
    ++pos_;
    auto next = peek_ws();
    if (next && *next == ']') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
  }
  return std::unexpected(peek_error(SyntaxCode::TrailingCharacters));
}

// Consumes the `}` that `has_next_key` saw. A comma or any other byte left there is reported as an
// error.
ReadResult<void> TextReader::end_map() {
  auto peek = peek_ws();
  if (!peek) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
  if (*peek == '}') {
    ++pos_;
    return {};
  }
  if (*peek == ',') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
  return std::unexpected(peek_error(SyntaxCode::TrailingCharacters));
}

// Only whitespace may follow the top-level value.
ReadResult<void> TextReader::end() {
  if (peek_ws()) return std::unexpected(peek_error(SyntaxCode::TrailingCharacters));
  return {};
}

// Dispatches on the byte the caller peeked. Numbers are scanned in skip mode, so one cut off by
// the end of the text is an invalid number here.
ReadResult<void> TextReader::skip_scalar(unsigned char peek) {
  switch (peek) {
    case 'n': return parse_ident("null");
    case 't': return parse_ident("true");
    case 'f': return parse_ident("false");
    case '"': ++pos_; return scan_string(nullptr);
    default:
      if (peek == '-' || is_digit(peek)) {
        if (auto r = scan_number(true); !r) return std::unexpected(r.error());
        return {};
      }
      return std::unexpected(peek_error(SyntaxCode::ExpectedSomeValue));
  }
}

// Walks one well-formed value without building anything and without recursion: a skipped
// value may nest as deep as it likes.
ReadResult<void> TextReader::skip_value() {
  // A stack of open brackets stands in for recursion. Its size is the current depth, and
  // `remaining_depth_` is not consulted.
  std::vector<unsigned char> open;
  for (;;) {
    auto peek = peek_ws();
    if (!peek) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
    bool opened = *peek == '[' || *peek == '{';
    if (opened) {
      open.push_back(*peek);
      ++pos_;
    } else if (auto r = skip_scalar(*peek); !r) {
      return r;
    }
    // After a value (or just inside a new container): close finished containers, then
    // find where the next value starts.
    bool accept_comma = !opened;
    for (;;) {
      if (open.empty()) return {};
      auto next = peek_ws();
      unsigned char frame = open.back();
      if (!next) {
        return std::unexpected(peek_error(frame == '[' ? SyntaxCode::EofWhileParsingList
                                                       : SyntaxCode::EofWhileParsingObject));
      }
      if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
        ++pos_;
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        if (*next != ',') {
          return std::unexpected(peek_error(frame == '[' ? SyntaxCode::ExpectedListCommaOrEnd
                                                         : SyntaxCode::ExpectedObjectCommaOrEnd));
        }
        ++pos_;
      }
      break;
    }
    // In an object every value comes after a string key and a colon. Trace "[1,{\"a\":2}]": open
    // '[', skip 1, take the comma, open '{', read key and colon, skip 2, close '}', close ']',
    // stack empty, done.
    if (open.back() == '{') {
      auto key = peek_ws();
      if (!key) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
      if (*key != '"') return std::unexpected(peek_error(SyntaxCode::KeyMustBeAString));
      ++pos_;
      if (auto r = scan_string(nullptr); !r) return r;
      if (auto r = parse_colon(); !r) return r;
    }
  }
}

// Builds a Content tree, dispatching on the first non-whitespace byte. Recursion goes through
// `parse_content_compound`, which `enter` bounds.
ReadResult<Content> TextReader::parse_content() {
  auto peek = peek_ws();
  if (!peek) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
  Content c;
  switch (*peek) {
    case 'n':
      if (auto r = parse_ident("null"); !r) return std::unexpected(r.error());
      return c;
    case 't':
    case 'f': {
      bool value = *peek == 't';
      if (auto r = parse_ident(value ? "true" : "false"); !r) return std::unexpected(r.error());
      c.type = Content::Type::Bool;
      c.b = value;
      return c;
    }
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      c.type = Content::Type::String;
      c.s = std::move(*s);
      return c;
    }
    case '[':
    case '{': return parse_content_compound(*peek);
    default: break;
  }
  if (*peek != '-' && !is_digit(*peek)) {
    return std::unexpected(peek_error(SyntaxCode::ExpectedSomeValue));
  }
  auto n = scan_number(false);
  if (!n) return std::unexpected(n.error());
  // Held as read; the refusal waits for a typed value that has to hold it.
  if (n->overflows()) c.out_of_range = error(SyntaxCode::NumberOutOfRange);
  c.type = n->kind == Number::Kind::U64   ? Content::Type::U64
           : n->kind == Number::Kind::I64 ? Content::Type::I64
                                          : Content::Type::F64;
  c.u = n->u;
  c.i = n->i;
  c.f = n->f;
  return c;
}

// `pos_` is on the opening bracket, which `enter` consumes. `leave` runs before the closing
// bracket is checked, so the depth is restored once the contents are read.
ReadResult<Content> TextReader::parse_content_compound(unsigned char open) {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  Content c;
  bool first = true;
  if (open == '[') {
    c.type = Content::Type::Seq;
    for (;;) {
      auto more = has_next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto element = parse_content();
      // Passes on the element's error unchanged.
      if (!element) return element;
      c.seq.push_back(std::move(*element));
    }
    leave();
    if (auto r = end_seq(); !r) return std::unexpected(r.error());
    return c;
  }
  c.type = Content::Type::Map;
  for (;;) {
    auto more = has_next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    if (auto r = parse_colon(); !r) return std::unexpected(r.error());
    auto value = parse_content();
    if (!value) return value;
    // Entries keep text order, and a repeated key gives a second entry.
    c.map.push_back(ContentEntry{std::move(*key), std::move(*value)});
  }
  leave();
  if (auto r = end_map(); !r) return std::unexpected(r.error());
  return c;
}

// Reads the value at the cursor just far enough to describe it for an invalid-type error. A scalar
// is consumed, while for `[` or `{` `pos_` stays on the bracket. A syntax error inside the value
// is returned instead of the type error.
ReadError TextReader::invalid_type_here(std::string_view expected) {
  auto peek = peek_ws();
  if (!peek) return peek_error(SyntaxCode::EofWhileParsingValue);
  Unexpected got;
  std::string text;
  switch (*peek) {
    case 'n':
    case 't':
    case 'f': {
      std::string_view word = *peek == 'n' ? "null" : *peek == 't' ? "true" : "false";
      if (auto r = parse_ident(word); !r) return r.error();
      got.kind = *peek == 'n' ? Unexpected::Kind::Unit : Unexpected::Kind::Bool;
      got.b = *peek == 't';
      break;
    }
    case '"': {
      auto s = parse_string();
      if (!s) return s.error();
      text = std::move(*s);
      got.kind = Unexpected::Kind::Str;
      got.s = text;
      break;
    }
    case '[': got.kind = Unexpected::Kind::Seq; break;
    case '{': got.kind = Unexpected::Kind::Map; break;
    default: {
      if (*peek != '-' && !is_digit(*peek)) return peek_error(SyntaxCode::ExpectedSomeValue);
      // Goes through `parse_number`, so an out-of-range number reports NumberOutOfRange rather
      // than a type mismatch.
      auto n = parse_number();
      if (!n) return n.error();
      got = n->unexpected();
    }
  }
  // Gives the type error the cursor position when it arrives without one.
  return place(invalid_type(got, expected));
}

}  // namespace tolvar_transport::json
