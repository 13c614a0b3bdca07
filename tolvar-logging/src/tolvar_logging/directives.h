// The log filter: which events pass, chosen by target and level.
//
// Directives are comma-separated: "LEVEL" sets the level for every target, "TARGET=LEVEL"
// for one target and the modules below it ("lumbra=debug" covers "lumbra::runtime" but not
// "lumbra_extra"), and a bare "TARGET" enables every level for that target. Levels are
// off, error, warn, info, debug, trace (any case) or 0 to 5. The directive with the longest
// matching target decides; an event no directive matches is filtered out. Plain values:
// any thread may read a filter once it is built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace tolvar_logging {

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

class DirectiveFilter {
 public:
  // The filter of no directives: lets nothing through.
  DirectiveFilter() = default;

  bool enabled(support::Level level, std::string_view target) const;

  // The directives in the order they were parsed, later ones replacing earlier ones for
  // the same target; an empty target is the global directive.
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  const std::vector<Directive>& directives() const { return directives_; }

  void add(Directive directive);

 private:
  std::vector<Directive> directives_;
};

// Strict: the first invalid directive fails the whole text, with a message naming it.
std::expected<DirectiveFilter, std::string> parse_directives(std::string_view text);

// Lenient: invalid directives are skipped; each skipped one adds a note to `skipped`.
DirectiveFilter parse_directives_lenient(std::string_view text, std::vector<std::string>& skipped);

// The filter chosen from the filter variable's value and the defaults.
struct FilterChoice {
  DirectiveFilter filter;
  // Set when the variable held invalid directives: its raw value and the strict error.
  struct Invalid {
    std::string value;
    std::string error;
  };
  std::optional<Invalid> invalid;
  // One note per directive the lenient parse skipped.
  std::vector<std::string> skipped;
};

// `variable` is the filter variable's value, absent when unset or not valid UTF-8. A
// present value, even an empty one, replaces the defaults.
FilterChoice choose_filter(std::optional<std::string_view> variable,
                           std::string_view default_directives);

}  // namespace tolvar_logging
