// Error chains: "a sentence over its cause".
//
// A support::Error is an ordered list of layers, outermost first. Each layer is a sentence;
// an outer layer says what was being done, the inner ones why it failed. Layers may be
// typed (derive from ErrorLayer) so that code further up can find, say, an error code
// while walking the chain. Errors are cheap to copy (layers are shared and immutable) and
// may be handed between threads.
//
//   auto err = support::Error::msg("connection refused").context("Failed to bind the endpoint");
//   err.to_string()  -> "Failed to bind the endpoint: connection refused"
//   err.report()     -> "Error: Failed to bind the endpoint\n\nCaused by:\n    connection
//   refused\n"
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace support {

// One typed layer of an error chain.
class ErrorLayer {
 public:
  virtual ~ErrorLayer() = default;
  virtual std::string text() const = 0;
};

// A failed OS call: keeps the error number so callers can tell "not found" (ENOENT) apart.
class OsError : public ErrorLayer {
 public:
  explicit OsError(int errnum) : errnum_(errnum) {}
  int errnum() const { return errnum_; }
  std::string text() const override;  // os_error_text(errnum)

 private:
  int errnum_;
};

// "<system message> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

template <class L>
concept TypedErrorLayer = std::derived_from<L, ErrorLayer> && std::copy_constructible<L>;

class Error {
 public:
  // An error of one plain sentence.
  static Error msg(std::string text);
  // An error whose only layer is `layer`.
  template <TypedErrorLayer L>
  static Error from(L layer) {
    Error err;
    err.layers_.push_back(std::make_shared<const L>(std::move(layer)));
    return err;
  }
  // An error from the current errno-style number, as an OsError layer.
  static Error os(int errnum) { return from(OsError(errnum)); }

  // This error with `text` (or a typed layer) added as the new outermost layer.
  Error context(std::string text) const&;
  Error context(std::string text) &&;
  template <TypedErrorLayer L>
  Error context(L layer) && {
    layers_.insert(layers_.begin(), std::make_shared<const L>(std::move(layer)));
    return std::move(*this);
  }
  template <TypedErrorLayer L>
  Error context(L layer) const& {
    return Error(*this).context(std::move(layer));
  }

  // The first layer of type T, outermost first, or nullptr. The pointer lives as long as
  // this error or any copy of it.
  template <class T>
  const T* find() const {
    for (const auto& layer : layers_) {
      if (auto typed = dynamic_cast<const T*>(layer.get())) return typed;
    }
    return nullptr;
  }

  // The outermost layer's text alone.
  std::string text() const;
  // Every layer's text, outermost first (the outermost is the error, the rest its causes).
  std::vector<std::string> causes() const;
  // All layer texts joined with ": ".
  std::string to_string() const;
  // The exit report, laid out like the program's "Error: …" / "Caused by:" report:
  //   "Error: <outermost>"                          one layer
  //   "Error: <outer>\n\nCaused by:\n    <inner>"     two layers (a lone cause is unnumbered)
  //   "Error: <outer>\n\nCaused by:\n    0: <a>\n    1: <b>"   more
  // Continuation lines of a multi-line cause are indented under its text. Each form ends
  // with a line feed, so the report is written to standard error as it is.
  std::string report() const;

 private:
  Error() = default;
  std::vector<std::shared_ptr<const ErrorLayer>> layers_;  // outermost first, never empty
};

}  // namespace support
