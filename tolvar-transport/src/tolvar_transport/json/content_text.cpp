/*
 * Writes a held `Content` back out in two text forms, and reads one whole JSON text into a
 * `Content`. Both writers walk arrays and objects recursively in held order, so duplicate keys and
 * key order come out as they were read. They hand floats and strings to the shared number and
 * string helpers. The reader lets a `TextReader` parse one value, then requires that only
 * whitespace follows it.
 */
#include "tolvar_transport/json/content_text.h"

#include "tolvar_transport/json/debug_text.h"
#include "tolvar_transport/json/number_text.h"
#include "tolvar_transport/json/text_reader.h"
#include "tolvar_transport/json/writer.h"

namespace tolvar_transport::json {

void append_content_json(std::string& out, const Content& value) {
  switch (value.type) {
    case Content::Type::Null: out += "null"; return;
    case Content::Type::Bool: out += value.b ? "true" : "false"; return;
    // Integers are written through std::to_string, so they keep their integer form: a held -2
    // comes out as "-2", never "-2.0".
    case Content::Type::U64: out += std::to_string(value.u); return;
    case Content::Type::I64: out += std::to_string(value.i); return;
    // A held out-of-range number is an F64 infinity, and append_json_f64 writes any non-finite
    // value as null.
    case Content::Type::F64: append_json_f64(out, value.f); return;
    case Content::Type::String: append_json_string(out, value.s); return;
    case Content::Type::Seq:
      out += '[';
      for (std::size_t i = 0; i < value.seq.size(); ++i) {
        if (i > 0) out += ',';
        append_content_json(out, value.seq[i]);
      }
      out += ']';
      return;
    case Content::Type::Map:
      out += '{';
      for (std::size_t i = 0; i < value.map.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, value.map[i].key);
        out += ':';
        append_content_json(out, value.map[i].value);
      }
      out += '}';
      return;
  }
}

void append_content_debug(std::string& out, const Content& value) {
  switch (value.type) {
    case Content::Type::Null: out += "Null"; return;
    case Content::Type::Bool: out += value.b ? "Bool(true)" : "Bool(false)"; return;
    case Content::Type::U64: out += "Number(" + std::to_string(value.u) + ")"; return;
    case Content::Type::I64: out += "Number(" + std::to_string(value.i) + ")"; return;
    case Content::Type::F64:
      out += "Number(";
      append_debug_f64(out, value.f);
      out += ')';
      return;
    case Content::Type::String:
      out += "String(";
      append_debug_string(out, value.s);
      out += ')';
      return;
    case Content::Type::Seq:
      out += "Array [";
      for (std::size_t i = 0; i < value.seq.size(); ++i) {
        if (i > 0) out += ", ";
        append_content_debug(out, value.seq[i]);
      }
      out += ']';
      return;
    case Content::Type::Map:
      out += "Object {";
      for (std::size_t i = 0; i < value.map.size(); ++i) {
        if (i > 0) out += ", ";
        append_debug_string(out, value.map[i].key);
        out += ": ";
        append_content_debug(out, value.map[i].value);
      }
      out += '}';
      return;
  }
}

ReadResult<Content> content_from_text(std::string_view text) {
  TextReader reader(text);
  auto value = reader.parse_content();
  if (!value) return std::unexpected(reader.place(value.error()));
  // Only whitespace may follow the value; "{} x" is refused as trailing characters, and that error
  // is returned as the reader gave it.
  if (auto end = reader.end(); !end) return std::unexpected(end.error());
  return value;
}

}  // namespace tolvar_transport::json
