// Decimal texts of floating-point numbers in the three layouts this protocol uses.
// All of them print the shortest digits that read back to the same double.
#pragma once

#include <string>

namespace tolvar_transport::json {

// JSON output: 1.0, 0.25, 1e16, 1.5e-7, 12340000000.0; a non-finite value is written as null.
void append_json_f64(std::string& out, double value);

// Debug text: at least one digit after the point (2.0, 0.25); exponent form (1e16, 2.5e-5)
// when the magnitude is at least 1e16 or non-zero and below 1e-4; NaN, inf, -inf.
void append_debug_f64(std::string& out, double value);

// Plain decimal without exponent, always with a point (100.0, 0.0000001): the form used
// inside "floating point `…`" failure descriptions.
void append_plain_f64(std::string& out, double value);

}  // namespace tolvar_transport::json
