#include "tolvar_transport/json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tolvar_transport::json {
namespace {

// The shortest round-trip digits of a finite, non-zero |value| and the decimal exponent
// of the first digit: value = 0.d1d2d3… × 10^point.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal decompose(double magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  auto e = text.find('e');
  Decimal d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  d.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

void append_exponent_form(std::string& out, const Decimal& d) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
}

void append_positional(std::string& out, const Decimal& d) {
  int len = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - len), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
}

// What the debug and plain forms share: the whole text of NaN, the infinities and zero,
// or the sign of any other value. Returns the magnitude still to write, or nullopt when
// the text is complete.
std::optional<double> append_sign_or_special(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return std::nullopt;
  }
  if (std::signbit(value)) out += '-';
  double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    out += "inf";
    return std::nullopt;
  }
  if (magnitude == 0) {
    out += "0.0";
    return std::nullopt;
  }
  return magnitude;
}

}  // namespace

void append_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  Decimal d = decompose(std::fabs(value));
  // Positional while the point lies within 16 digits of the first digit, as serde_json
  // (ryu) lays numbers out; exponent form otherwise.
  if (d.point > -5 && d.point <= 16) {
    append_positional(out, d);
  } else {
    append_exponent_form(out, d);
  }
}

void append_debug_f64(std::string& out, double value) {
  auto magnitude = append_sign_or_special(out, value);
  if (!magnitude) return;
  Decimal d = decompose(*magnitude);
  if (*magnitude >= 1e16 || *magnitude < 1e-4) {
    append_exponent_form(out, d);
  } else {
    append_positional(out, d);
  }
}

void append_plain_f64(std::string& out, double value) {
  auto magnitude = append_sign_or_special(out, value);
  if (magnitude) append_positional(out, decompose(*magnitude));
}

}  // namespace tolvar_transport::json
