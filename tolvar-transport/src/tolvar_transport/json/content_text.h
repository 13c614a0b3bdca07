// Any JSON value as data: a held `Content` written as compact JSON or shown as a debug text,
// and read from a whole text. Used where the protocol carries a value it does not interpret,
// such as the current libobs settings of a source in a scene status.
#pragma once

#include <string>
#include <string_view>

#include "tolvar_transport/json/content.h"
#include "tolvar_transport/json/error.h"

namespace tolvar_transport::json {

// Keys in their held order (duplicates too), numbers as held, floats in the JSON float form.
void append_content_json(std::string& out, const Content& value);

// The debug text of a generic JSON value: Null, Bool(true), Number(1), Number(0.5),
// String("x"), Array [..], Object {"key": ..}.
void append_content_debug(std::string& out, const Content& value);

// One whole JSON text, whitespace around it allowed.
ReadResult<Content> content_from_text(std::string_view text);

}  // namespace tolvar_transport::json
