// A JSON value held in memory, as read from the text, before it is read into a typed value.
//
// The fields of an internally tagged enumeration's variant can only be interpreted once the
// tag is known, and the tag may come last; so they are first held as `Content` (keys kept in
// order, duplicates kept, numbers already classified) and then read by the same typed
// readers as direct text, with the few rule differences that held values have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvar_transport/json/error.h"

namespace tolvar_transport::json {

struct ContentEntry;

struct Content {
  enum class Type { Null, Bool, U64, I64, F64, String, Seq, Map };
  Type type = Type::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> seq;
  std::vector<ContentEntry> map;
  // Set for a number beyond a double's range (held as F64 infinity): the placed failure that
  // a typed value reading it reports. A value that nothing reads is accepted.
  std::optional<ReadError> out_of_range;

  Unexpected unexpected() const;
};

struct ContentEntry {
  std::string key;
  Content value;
};

}  // namespace tolvar_transport::json
