/*
 * Parses filter directive text into a DirectiveFilter and decides per event whether it passes.
 * Text is split on commas and trimmed, and each piece becomes a target and a LevelFilter; add
 * keeps one directive per target, the later one winning. enabled uses the matching directive with
 * the longest target. parse_directives stops at the first bad piece, parse_directives_lenient
 * skips bad pieces with a note, and choose_filter tries strict first and falls back to lenient,
 * recording the strict error.
 */
#include "tolvar_logging/directives.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tolvar_logging {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    // All whitespace trims to an empty view, which for_each_directive then skips.
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_case(text, name)) {
      return level;
    }
  }
  // A single digit maps by enum position: "3" is Info. "6" or "10" is refused.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<LevelFilter>(text[0] - '0');
  }
  return std::nullopt;
}

// Targets are module paths; anything else (span filters "[...]", spaces, quotes) would
// never match an event of this program, so it is refused rather than silently ignored.
bool valid_target(std::string_view target) {
  return !target.empty() && std::ranges::all_of(target, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

std::expected<DirectiveFilter::Directive, std::string> parse_directive(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    // Without '=', a level word sets the global level. So a target spelled like a level, such as
    // "info", can only be given as "info=LEVEL".
    if (auto level = parse_level(text)) {
      return DirectiveFilter::Directive{"", *level};
    }
    if (valid_target(text)) {
      // A bare target such as "lumbra" enables every level: {"lumbra", Trace}.
      return DirectiveFilter::Directive{std::string(text), LevelFilter::Trace};
    }
    return std::unexpected(fmt::format("invalid filter directive `{}`", text));
  }
  // Only the first '=' splits, so "a=b=c" fails with unknown level "b=c"; "=debug" fails on the
  // empty target.
  const auto target = trim(text.substr(0, equals));
  const auto level_text = trim(text.substr(equals + 1));
  if (!valid_target(target)) {
    return std::unexpected(
        fmt::format("invalid filter directive `{}`: invalid target `{}`", text, target));
  }
  const auto level = parse_level(level_text);
  if (!level) {
    return std::unexpected(
        fmt::format("invalid filter directive `{}`: unknown level `{}`", text, level_text));
  }
  return DirectiveFilter::Directive{std::string(target), *level};
}

template <typename OnDirective>
void for_each_directive(std::string_view text, OnDirective on_directive) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = trim(text.substr(0, comma));
    // Empty pieces from ",," or a trailing comma are dropped, not treated as errors.
    if (!piece.empty()) {
      on_directive(piece);
    }
    // With no comma left, the loop ends after this piece.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) {
    // The empty target is the global directive and matches every target.
    return true;
  }
  // "lumbra" covers "lumbra::runtime" but not "lumbra_extra": module boundaries only.
  return target.starts_with(directive) &&
         (target.size() == directive.size() || target.substr(directive.size()).starts_with("::"));
}

int rank(support::Level level) {
  // Shifts the event level past LevelFilter's Off at 0. An event passes when its rank is at most
  // the directive's level, so Off refuses any level that casts to 0 or more.
  return static_cast<int>(level) + 1;
}

}  // namespace

void DirectiveFilter::add(Directive directive) {
  // Erasing first keeps one directive per target; the replacement moves to the end, in parse
  // order.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  directives_.push_back(std::move(directive));
}

bool DirectiveFilter::enabled(support::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (target_matches(directive.target, target) &&
        (!best || directive.target.size() > best->target.size())) {
      best = &directive;
    }
  }
  // No matching directive means the event is filtered out.
  return best && rank(level) <= static_cast<int>(best->level);
}

std::expected<DirectiveFilter, std::string> parse_directives(std::string_view text) {
  DirectiveFilter filter;
  std::optional<std::string> error;
  for_each_directive(text, [&](std::string_view piece) {
    // The callback cannot stop for_each_directive, so this flag skips the pieces after the first
    // error.
    if (error) {
      return;
    }
    auto directive = parse_directive(piece);
    if (!directive) {
      error = std::move(directive.error());
      return;
    }
    filter.add(std::move(*directive));
  });
  if (error) {
    return std::unexpected(std::move(*error));
  }
  return filter;
}

DirectiveFilter parse_directives_lenient(std::string_view text, std::vector<std::string>& skipped) {
  DirectiveFilter filter;
  for_each_directive(text, [&](std::string_view piece) {
    auto directive = parse_directive(piece);
    if (!directive) {
      skipped.push_back(fmt::format("ignoring `{}`: {}", piece, directive.error()));
      return;
    }
    filter.add(std::move(*directive));
  });
  return filter;
}

FilterChoice choose_filter(std::optional<std::string_view> variable,
                           std::string_view default_directives) {
  FilterChoice choice;
  // Unset variable: the defaults are parsed leniently, and invalid stays empty.
  if (!variable) {
    choice.filter = parse_directives_lenient(default_directives, choice.skipped);
    return choice;
  }
  // A present empty value parses strictly to a filter of no directives, which lets nothing
  // through.
  auto strict = parse_directives(*variable);
  if (strict) {
    choice.filter = std::move(*strict);
    return choice;
  }
  // The valid pieces still apply. For "info,bad target", global info is kept, one note is added,
  // and invalid records the raw value with the strict error.
  choice.filter = parse_directives_lenient(*variable, choice.skipped);
  choice.invalid = FilterChoice::Invalid{std::string(*variable), std::move(strict.error())};
  return choice;
}

}  // namespace tolvar_logging
