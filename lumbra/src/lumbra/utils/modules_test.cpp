/*
 * Table tests for the two version parsers and for the module policy each version selects.
 */
#include "lumbra/utils/modules.h"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(CheckMajorVersion, WantsThreePartsAndMajor32) {
  const std::pair<const char*, bool> cases[] = {
      {"32.0.2", true},    {"32.0.1", true},         {"32.1.0-beta1", true}, {"32.1.0-rc1", true},
      {"+32.0.0", true},   {"31.1.0", false},        {"32", false},          {"32.0", false},
      {"32.0.1.2", false}, {"29.0.2.1-1+b1", false}, {"29.0.2", false},      {".32.0", false},
      {"3a2.0.1", false},  {"+.0.1", false},         {"-32.0.1", false},     {"", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(check_major_version_text(text), expected) << text;
}

TEST(RegistrationMajorVersion, ReadsTheDigitsBeforeTheFirstDot) {
  // "032.0" shows that leading zeros are accepted. 4294967295 is the largest 32-bit value, and one
  // more overflows to nullopt.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"32.0.4", 32},
      {"32", 32},
      {"+32.1", 32},
      {"032.0", 32},
      {"29.0.2.1-1+b1", 29},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-32.0", std::nullopt},
      {"abc", std::nullopt},
      {"4294967296.0", std::nullopt},
      {"4294967295", 4294967295u},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(registration_major_version(text), expected) << text;
}

// 22 is the 24 known names minus the two disabled ones. "linux-jack" is refused because an
// allow-list admits only what it names.
TEST(ModulePolicy, BelowMajor32OnlyTheSafeModulesAreAllowed) {
  auto policy = ModulePolicy::for_version("29.0.2.1-1+b1");
  EXPECT_TRUE(policy.allow_listed);
  EXPECT_EQ(policy.allowed.size(), 22u);
  EXPECT_EQ(policy.allowed.front(), "decklink");
  EXPECT_EQ(policy.allowed.back(), "obspython");
  EXPECT_TRUE(policy.allows("linux-capture"));
  EXPECT_FALSE(policy.allows("frontend-tools"));
  EXPECT_FALSE(policy.allows("obs-websocket"));
  EXPECT_FALSE(policy.allows("linux-jack"));  // not named at all
}

// In disabled-list mode a name that no list mentions is allowed.
TEST(ModulePolicy, FromMajor32OnWebsocketAndFrontendToolsAreDisabled) {
  for (const char* version : {"32.0.4", "33.1.0", "32"}) {
    auto policy = ModulePolicy::for_version(version);
    EXPECT_FALSE(policy.allow_listed) << version;
    EXPECT_EQ(policy.disabled, (std::vector<std::string>{"obs-websocket", "frontend-tools"}));
    EXPECT_TRUE(policy.allows("linux-jack"));
    EXPECT_FALSE(policy.allows("frontend-tools"));
  }
}

}  // namespace
}  // namespace lumbra
