/*
 * Builds the text side of error chains: plain sentences become MessageLayer layers, each context
 * call puts a new layer at the front, and text, causes, to_string and report read the layer list
 * outermost first. The const& context overloads copy the error and hand the copy to the rvalue
 * ones, so the original keeps its own layer list. report reads texts.front() without a check,
 * which relies on every public way of making an Error leaving at least one layer.
 */
#include "support/error_chain.h"

#include <fmt/format.h>

#include <cstring>

namespace support {
namespace {

class MessageLayer : public ErrorLayer {
 public:
  explicit MessageLayer(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r: may return a static string instead of filling the buffer.
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, errnum);
}

std::string OsError::text() const {
  return os_error_text(errnum_);
}

Error Error::msg(std::string text) {
  return from(MessageLayer(std::move(text)));
}

// The copy shares the layer pointers; only the copy's vector gains the new front layer.
Error Error::context(std::string text) const& {
  return Error(*this).context(std::move(text));
}

Error Error::context(std::string text) && {
  return std::move(*this).context(MessageLayer(std::move(text)));
}

std::string Error::text() const {
  return layers_.front()->text();
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> texts;
  texts.reserve(layers_.size());
  for (const auto& layer : layers_) texts.push_back(layer->text());
  return texts;
}

std::string Error::to_string() const {
  return fmt::format("{}", fmt::join(causes(), ": "));
}

std::string Error::report() const {
  const auto texts = causes();
  std::string out = "Error: " + texts.front();
  if (texts.size() == 1) return out + "\n";
  out += "\n\nCaused by:";
  // A lone cause goes unnumbered; continuation lines of a cause line up under its text.
  const bool numbered = texts.size() > 2;
  for (std::size_t i = 1; i < texts.size(); ++i) {
    // Index i-1, right-aligned in five columns, plus ": " makes seven characters, matching the
    // seven-space continuation below. With [outer, middle, root], i runs 1 to 2 and the causes
    // print as 0 and 1.
    out += numbered ? fmt::format("\n{:>5}: ", i - 1) : std::string("\n    ");
    for (char c : texts[i]) {
      out += c;
      if (c == '\n') out += numbered ? "       " : "    ";
    }
  }
  return out + "\n";
}

}  // namespace support
