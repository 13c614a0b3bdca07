// `ObsString`: the OBS layer's owned form of a text handed to libobs.
//
// libobs reads NUL-terminated byte strings and may keep reading them for the whole call, so
// every text handed to libobs is first turned into an ObsString that the caller keeps alive
// until that call returns. Plain value: built on any thread, moved freely between threads.
#pragma once

#include <string>
#include <string_view>

namespace lumbra {

class ExeRelativePath;

class ObsString {
 public:
  // Interior NUL characters are removed (never reported): libobs would cut the text there.
  explicit ObsString(std::string_view text);
  static ObsString from_str(std::string_view text) { return ObsString(text); }
  static ObsString from_string(std::string text);
  // The path in libobs's form: '\' becomes '/', and an existing directory gets one
  // trailing '/' (libobs joins file names straight onto its search paths).
  static ObsString from_path(ExeRelativePath path);

  // Valid while this ObsString lives; never null.
  const char* c_str() const { return c_string_.c_str(); }
  // The bytes before the terminating NUL.
  std::string_view view() const { return c_string_; }
  // The text, with byte sequences that are not valid UTF-8 shown as U+FFFD.
  std::string display() const;
  // ObsString { c_string: "..." }
  std::string debug() const;

  friend bool operator==(const ObsString&, const ObsString&) = default;

 private:
  std::string c_string_;  // std::string keeps the terminating NUL after size()
};

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD; null gives an empty text.
std::string lossy_utf8(std::string_view bytes);
std::string lossy_utf8(const char* bytes);

}  // namespace lumbra
