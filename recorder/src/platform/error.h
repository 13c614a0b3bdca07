// The platform layer's one error type: a sentence over its causes.
//
// A failed step adds its own sentence in front of the cause it met, so the chain reads
// from the outermost step inwards ("failed to enumerate monitors", "XOpenDisplay failed",
// ...). The recording core copies these sentences into its own error chains; a client
// sees them joined by ": ". Plain value, safe to move between threads.
#pragma once

#include <string>
#include <vector>

namespace recorder::platform {

class PlatformError {
 public:
  explicit PlatformError(std::string message) { messages_.push_back(std::move(message)); }

  // Puts `sentence` in front of this error, which becomes its cause.
  PlatformError context(std::string sentence) && {
    messages_.insert(messages_.begin(), std::move(sentence));
    return std::move(*this);
  }

  // The outermost sentence.
  const std::string& message() const { return messages_.front(); }
  // Every sentence, the outermost first; never empty.
  const std::vector<std::string>& chain() const { return messages_; }
  // The whole chain joined by ": ".
  std::string to_string() const;

 private:
  std::vector<std::string> messages_;
};

// The text of a failed OS call: the system message for `errno_value` followed by
// " (os error N)".
std::string os_error_text(int errno_value);

// A failed OS call as an error; `errno_value` is the errno the call left.
PlatformError os_error(int errno_value);

}  // namespace recorder::platform
