/*
 * Checks that text is parsed into the right tool kind, that names survive a round trip, and that
 * the descriptor flags agree with the bit masks. Expected values are written out by hand instead
 * of being taken from the table, so a change to a name, a flag or the order shows up as a failure.
 * Loops over the full list of kinds cover what the hand-picked samples leave out.
 */
#include "engine/core/app_type.h"

#include <gtest/gtest.h>

namespace vevodaz {
namespace {

// A separate copy of the list in the error texts; adding or renaming a kind means changing both.
constexpr std::string_view kAllowed =
    "claude, claude-desktop, codex, gemini, grokbuild, opencode, openclaw, hermes, pi, mcode, kimi, dsh, agy, omp, "
    "copilot, workbuddy";

TEST(AppTypeTest, ParsesNamesAndAliases) {
  struct Case {
    std::string_view text;
    AppType app;
  };
  // Each text is trimmed and lower-cased before the lookup: " codex\n" then matches a text name,
  // while "Grok" matches an alias. The KELVIN SIGN is a multi-byte character in UTF-8, so
  // lower-casing ASCII letters alone would not turn it into "k".
  const Case cases[] = {
      {" codex\n", AppType::Codex},
      {"CLAUDE-DESKTOP", AppType::ClaudeDesktop},
      {"Claude_Desktop", AppType::ClaudeDesktop},
      {"claudedesktop", AppType::ClaudeDesktop},
      {"Grok", AppType::GrokBuild},
      {"grok-build", AppType::GrokBuild},
      {"grok_build", AppType::GrokBuild},
      {"GitHub-Copilot-CLI", AppType::Copilot},
      {"github-copilot", AppType::Copilot},
      {"copilot-cli", AppType::Copilot},
      {"kimi-code", AppType::Kimi},
      {"\u212Aimi", AppType::Kimi},  // KELVIN SIGN lower-cases to "k"
      {"deepseek-harness", AppType::Dsh},
      {"antigravity", AppType::Agy},
      {"antigravity-cli", AppType::Agy},
      {"oh-my-pi", AppType::Omp},
      {"oh_my_pi", AppType::Omp},
      {"OhMyPi", AppType::Omp},
      {"work-buddy", AppType::WorkBuddy},
      {"work_buddy", AppType::WorkBuddy},
      {"\u3000PI\u00a0", AppType::Pi},  // Unicode blanks are trimmed
      {"\t\r\nhermes \x0b", AppType::Hermes},
  };
  for (const auto& c : cases) {
    auto parsed = parse_app_type(c.text);
    // The check is fatal because the next line reads the value, which a failed parse does not
    // have.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.app) << c.text;
  }
}

TEST(AppTypeTest, RejectsOtherNamesQuotingTheTrimmedLowerCasedText) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // Underscores are not swapped for hyphens by rule: "kimi-code" is an alias but "kimi_code" is
  // not. Empty and blank inputs give the same error, quoting an empty text.
  const Case cases[] = {
      {"kimi_code", "kimi_code"},
      {"deepseek_harness", "deepseek_harness"},
      {"copilot_cli", "copilot_cli"},
      {"github_copilot", "github_copilot"},
      {"antigravity_cli", "antigravity_cli"},
      {"claude desktop", "claude desktop"},
      {"", ""},
      {" \t\n ", ""},
      {"  Unknown-Tool  ", "unknown-tool"},
      {"ΟΔΟΣ", "οδος"},        // full lower-casing: a final capital sigma becomes "ς"
      {"ＣＯＤＥＸ", "ｃｏｄｅｘ"},  // full-width letters are a different name
      {"codex\u200b", "codex\u200b"},  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    auto parsed = parse_app_type(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // A null pointer here means an error of another kind, and the checks below read through the
    // pointer.
    const auto* e = parsed.error().as<AppError::Localized>();
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->key, "unsupported_app");
    EXPECT_EQ(e->zh, fmt::format("不支持的应用标识: '{}'。可选值: {}。", c.quoted, kAllowed));
    EXPECT_EQ(e->en, fmt::format("Unsupported app id: '{}'. Allowed: {}.", c.quoted, kAllowed));
  }
  // The combined text puts the Chinese message first and the English one after it in parentheses.
  EXPECT_EQ(parse_app_type("").error().to_string(),
            fmt::format("不支持的应用标识: ''。可选值: {}。 (Unsupported app id: ''. Allowed: {}.)", kAllowed, kAllowed));
}

TEST(AppTypeTest, TextNamesRoundTripAndAliasesNeverComeBackOut) {
  ASSERT_EQ(kAllAppTypes.size(), 16u);
  for (std::size_t i = 0; i < kAllAppTypes.size(); ++i) {
    AppType app = kAllAppTypes[i];
    // The masks are built from these indexes, so moving a kind would change the meaning of their
    // bits.
    EXPECT_EQ(index_of(app), i);
    EXPECT_EQ(spec(app).name, as_str(app));
    EXPECT_EQ(fmt::format("{}", app), as_str(app));
    // A failed parse compares unequal to the kind, so it is reported as a plain test failure.
    EXPECT_EQ(parse_app_type(as_str(app)), app);
  }
  EXPECT_EQ(fmt::format("{}", *parse_app_type("oh-my-pi")), "omp");
  struct Case {
    AppType app;
    std::string_view text;
    std::string_view debug;
  };
  const Case names[] = {
      {AppType::Claude, "claude", "Claude"},          {AppType::ClaudeDesktop, "claude-desktop", "ClaudeDesktop"},
      {AppType::GrokBuild, "grokbuild", "GrokBuild"}, {AppType::OpenCode, "opencode", "OpenCode"},
      {AppType::Agy, "agy", "Agy"},                   {AppType::WorkBuddy, "workbuddy", "WorkBuddy"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(as_str(c.app), c.text);
    EXPECT_EQ(debug_name(c.app), c.debug);
  }
}

// Compares hand-written flags for a sample of kinds, then rebuilds the masks from the descriptors
// of all sixteen.
TEST(AppTypeTest, FlagsAndMasksAgree) {
  // additive, proxy_config_row, local_route, aggregation
  struct Case {
    AppType app;
    bool flags[4];
  };
  const Case cases[] = {
      {AppType::Claude, {false, true, true, true}},    {AppType::ClaudeDesktop, {false, false, true, true}},
      {AppType::Codex, {false, true, true, true}},     {AppType::Gemini, {false, true, true, false}},
      {AppType::GrokBuild, {false, true, true, false}}, {AppType::OpenCode, {true, false, false, false}},
      {AppType::Agy, {false, false, false, false}},    {AppType::Omp, {true, false, false, false}},
      {AppType::WorkBuddy, {true, false, false, false}},
  };
  for (const auto& c : cases) {
    AppSpec s = spec(c.app);
    EXPECT_EQ(s.additive, c.flags[0]) << as_str(c.app);
    EXPECT_EQ(s.proxy_config_row, c.flags[1]) << as_str(c.app);
    EXPECT_EQ(s.local_route, c.flags[2]) << as_str(c.app);
    EXPECT_EQ(s.aggregation, c.flags[3]) << as_str(c.app);
  }
  AppTypeMask additive = 0, direct = 0, proxy_rows = 0, aggregation = 0;
  for (AppType app : kAllAppTypes) {
    if (spec(app).additive) additive |= app_type_bit(app);
    if (spec(app).local_route) direct |= app_type_bit(app);
    if (spec(app).proxy_config_row) proxy_rows |= app_type_bit(app);
    if (spec(app).aggregation) aggregation |= app_type_bit(app);
  }
  // 0xEFE0 has bits 5 to 11 and 13 to 15 set, which is OpenCode to Dsh and Omp to WorkBuddy; bit
  // 12, Agy, is clear. The literal also catches a change made to both the table and the constant.
  EXPECT_EQ(additive, 0xEFE0);
  EXPECT_EQ(additive, kAdditiveAppTypes);
  EXPECT_EQ(direct, kLocalRouteAppTypes);
  // The four are Claude, Codex, Gemini and GrokBuild; ClaudeDesktop is routed locally but has no
  // such row.
  EXPECT_EQ(__builtin_popcount(proxy_rows), 4);
  EXPECT_EQ(aggregation, app_type_bit(AppType::Claude) | app_type_bit(AppType::ClaudeDesktop) |
                             app_type_bit(AppType::Codex));
  // Copilot is bit 14 (0x4000), inside the mask; Agy is bit 12 (0x1000), the gap in it.
  EXPECT_TRUE(app_type_in(kAdditiveAppTypes, AppType::Copilot));
  EXPECT_FALSE(app_type_in(kAdditiveAppTypes, AppType::Agy));
}

}  // namespace
}  // namespace vevodaz
