/*
 * Tests the directive filter end to end. A parameterised table parses each directive text and asks
 * the resulting filter whether one level and target pass. Further tests pin down the strict
 * parser's error wording. They also cover how choose_filter picks between an environment value and
 * the defaults, including an empty value and a value that is only partly valid.
 */
#include "tolvar_logging/directives.h"

#include <gtest/gtest.h>

namespace tolvar_logging {
namespace {

using support::Level;

// One table row: the directive text to parse, the level and target to ask about, and the expected
// answer. `name` becomes the test's suffix, so it must be a unique identifier of letters and
// digits.
struct FilterCase {
  const char* name;
  std::string_view directives;
  Level level;
  std::string_view target;
  bool enabled;
};

class DirectiveFilterTable : public testing::TestWithParam<FilterCase> {};

// The test name states the rule every row checks: when several directives match a target, the
// longest matching target decides.
TEST_P(DirectiveFilterTable, LetsThroughExactlyWhatTheMostSpecificDirectiveAllows) {
  const auto& c = GetParam();
  auto filter = parse_directives(c.directives);
  // Stops the row on a parse failure, so `filter->` is never reached on an error value; the
  // message shows the parser's reason.
  ASSERT_TRUE(filter) << filter.error();
  // On failure the message repeats the directive text, the level name and the target, so the
  // failing row can be read off without looking it up.
  EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
      << "directives \"" << c.directives << "\", " << support::level_name(c.level) << " "
      << c.target;
}

// Worked rows: with "warn,lumbra=debug", target "lumbra::runtime" matches at the "::" boundary and
// passes Debug, while "lumbra_extra" and "lumbra:x" fall back to the global warn. The number "3"
// lets Info through but not Debug. "0" and "off" hold back even Error. The lambda names each
// instance by its row's `name`.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectiveFilterTable,
    testing::Values(
        // The shipped defaults: the program from INFO, libobs only from WARN.
        FilterCase{"DefaultsLetTheProgramThroughAtInfo", "info,libobs=warn", Level::Info,
                   "tolvar_recorder", true},
        FilterCase{"DefaultsHoldTheProgramBackAtDebug", "info,libobs=warn", Level::Debug,
                   "tolvar_recorder", false},
        FilterCase{"DefaultsLetLibobsThroughAtWarn", "info,libobs=warn", Level::Warn, "libobs",
                   true},
        FilterCase{"DefaultsHoldLibobsBackAtInfo", "info,libobs=warn", Level::Info, "libobs",
                   false},
        FilterCase{"DefaultsHoldLibobsBackAtDebug", "info,libobs=warn", Level::Debug, "libobs",
                   false},
        // Prefixes match at module boundaries only.
        FilterCase{"PrefixCoversAModuleBelow", "warn,lumbra=debug", Level::Debug, "lumbra::runtime",
                   true},
        FilterCase{"PrefixCoversItsOwnTarget", "warn,lumbra=debug", Level::Debug, "lumbra", true},
        FilterCase{"PrefixStopsAtALongerName", "warn,lumbra=debug", Level::Debug, "lumbra_extra",
                   false},
        FilterCase{"PrefixStopsAtASingleColon", "warn,lumbra=debug", Level::Debug, "lumbra:x",
                   false},
        // The longest matching target wins, whatever the order.
        FilterCase{"LongerTargetWinsWhenFirst", "lumbra::runtime=error,lumbra=trace", Level::Warn,
                   "lumbra::runtime", false},
        FilterCase{"ShorterTargetCoversASiblingModule", "lumbra::runtime=error,lumbra=trace",
                   Level::Warn, "lumbra::context", true},
        FilterCase{"LongerTargetWinsWhenLast", "lumbra=trace,lumbra::runtime=error", Level::Warn,
                   "lumbra::runtime::x", false},
        // A later directive for the same target replaces the earlier one.
        FilterCase{"LaterDirectiveForATargetReplacesTheEarlier", "libobs=error,libobs=debug",
                   Level::Debug, "libobs", true},
        FilterCase{"LaterGlobalLevelReplacesTheEarlier", "debug,error", Level::Warn, "x", false},
        // No global directive: unmatched targets are filtered out.
        FilterCase{"WithoutAGlobalLevelOtherTargetsAreHeldBack", "libobs=warn", Level::Error,
                   "tolvar_recorder", false},
        // A bare target enables every level for it.
        FilterCase{"BareTargetLetsEveryLevelThrough", "tolvar_transport", Level::Trace,
                   "tolvar_transport::server", true},
        FilterCase{"BareTargetHoldsOtherTargetsBack", "tolvar_transport", Level::Error,
                   "tolvar_recorder", false},
        // Levels by name in any case, by number, and off.
        FilterCase{"LevelNameInUpperCase", "DEBUG", Level::Debug, "x", true},
        FilterCase{"LevelNameInMixedCase", "Trace", Level::Trace, "x", true},
        FilterCase{"LevelNumberLetsItsLevelThrough", "3", Level::Info, "x", true},
        FilterCase{"LevelNumberHoldsTheLevelBelowBack", "3", Level::Debug, "x", false},
        FilterCase{"OffHoldsBackEvenErrors", "info,libobs=off", Level::Error, "libobs", false},
        FilterCase{"ZeroIsOff", "0", Level::Error, "x", false},
        // Spaces around directives and empty pieces are tolerated.
        FilterCase{"SpacesAndEmptyPiecesAreTolerated", " warn , libobs = debug ,", Level::Debug,
                   "libobs", true},
        // The empty text has no directives and lets nothing through.
        FilterCase{"EmptyTextLetsNothingThrough", "", Level::Error, "tolvar_recorder", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every text here must fail as a whole, and the error must begin with the same prefix and name the
// first offending directive.
TEST(ParseDirectives, StrictParseNamesTheFirstInvalidDirective) {
  // Each text has a different flaw: an unknown level, an empty level, an empty target, a bracketed
  // span, a space inside a target, and a second '='.
  for (std::string_view text :
       {"info,libobs=loud", "libobs=", "=warn", "lumbra[span]=debug", "info,foo bar", "a=b=c"}) {
    auto filter = parse_directives(text);
    ASSERT_FALSE(filter) << text;
    EXPECT_TRUE(filter.error().starts_with("invalid filter directive `")) << filter.error();
  }
  // Pins the full wording: the offending directive in backquotes, then the reason with the bad
  // level in backquotes.
  EXPECT_EQ(parse_directives("info,libobs=loud").error(),
            "invalid filter directive `libobs=loud`: unknown level `loud`");
}

// An absent variable (nullopt) falls back to the default directives. A present one, even an empty
// one, replaces them entirely.
TEST(ChooseFilter, UsesTheDefaultsOnlyWhenTheVariableIsAbsent) {
  auto absent = choose_filter(std::nullopt, "info,libobs=warn");
  EXPECT_TRUE(absent.filter.enabled(Level::Info, "tolvar_recorder"));
  EXPECT_FALSE(absent.filter.enabled(Level::Info, "libobs"));
  EXPECT_FALSE(absent.invalid);

  // Present but empty still replaces the defaults.
  auto empty = choose_filter("", "info,libobs=warn");
  // The empty value parses to no directives at all, so even Error is held back and nothing counts
  // as invalid.
  EXPECT_FALSE(empty.filter.enabled(Level::Error, "tolvar_recorder"));
  EXPECT_FALSE(empty.invalid);

  auto debug = choose_filter("debug", "info,libobs=warn");
  EXPECT_TRUE(debug.filter.enabled(Level::Debug, "libobs"));
}

// A partly invalid value is kept rather than discarded. Its valid directives form the filter,
// while the value and the first error are reported in `invalid` and each dropped directive in
// `skipped`.
TEST(ChooseFilter, KeepsTheValidDirectivesOfAPartlyInvalidVariableAndReportsIt) {
  auto choice = choose_filter("debug,libobs=loud", "info,libobs=warn");
  EXPECT_TRUE(choice.filter.enabled(Level::Debug, "tolvar_recorder"));
  // The defaults' libobs=warn is not mixed in: libobs falls under the valid global debug.
  EXPECT_TRUE(choice.filter.enabled(Level::Debug, "libobs"));
  // `invalid` is optional and set only when something was dropped; ASSERT keeps the dereferences
  // below from running on an empty optional.
  ASSERT_TRUE(choice.invalid);
  EXPECT_EQ(choice.invalid->value, "debug,libobs=loud");
  EXPECT_EQ(choice.invalid->error, "invalid filter directive `libobs=loud`: unknown level `loud`");
  // One skipped entry per dropped directive, each worded "ignoring `…`: " followed by the parser's
  // error.
  ASSERT_EQ(choice.skipped.size(), 1u);
  EXPECT_EQ(choice.skipped[0],
            "ignoring `libobs=loud`: invalid filter directive `libobs=loud`: unknown level `loud`");
}

}  // namespace
}  // namespace tolvar_logging
