// The one-line debug text of a protocol value, as the wire types define it; used in error
// texts and log fields. Any thread.
#pragma once

#include <string>

#include "tolvar_transport/json/codec.h"

namespace recorder {

template <class T>
std::string debug_text(const T& value) {
  std::string out;
  tolvar_transport::json::append_debug(out, value);
  return out;
}

}  // namespace recorder
