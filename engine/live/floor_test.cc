/*
 * Pins down which key names each class accepts, using tables of names and expected answers. The
 * cases sit mostly at the edges: bare prefixes, names one piece too short or too long, and changed
 * case. One test also holds the two Claude environment classes apart. Each check prints its key,
 * so a failure inside a loop names the case that broke.
 */
#include "engine/live/floor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vevodaz::live::floor {
namespace {

struct Case {
  std::string key;
  bool expected;
};

TEST(FloorTest, ClaudeEnvTakesPrefixesExactNamesAndTheSkipAuthPattern) {
  // Pairs around each rule: "AWS_" matches as a bare prefix but "AWS" lacks the underscore.
  // CLAUDE_CODE_SKIP_AUTH matches by sharing an underscore, while CLAUDE_CODE_SKIP_ has no _AUTH
  // end. The leading space in the last case shows that keys are not trimmed.
  const std::vector<Case> cases = {
      {"ANTHROPIC_", true},
      {"AWS_", true},
      {"ANTHROPIC", false},
      {"AWS", false},
      {"ANTHROPIC_BASE_URL", true},
      {"anthropic_base_url", false},
      {"VERTEX_REGION_CLAUDE_4_5_SONNET", true},
      {"VERTEX_REGION", false},
      {"CLAUDE_CODE_SKIP_FOUNDRY_AUTH", true},
      {"CLAUDE_CODE_SKIP_AUTH", true},
      {"CLAUDE_CODE_SKIP_FOUNDRY", false},
      {"CLAUDE_CODE_SKIP_", false},
      {"CLAUDE_CODE_SUBAGENT_MODEL", true},
      {"CLAUDE_CODE_SUBAGENT_MODEL_FORCE", false},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", false},
      {"CLOUD_ML_REGION", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"GOOGLE_API_KEY", false},
      {"CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD", true},
      {"CLAUDE_CODE_OAUTH_SCOPES", true},
      {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", true},
      {" ANTHROPIC_MODEL", false},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_floor_env(c.key), c.expected) << c.key;
}

TEST(FloorTest, ClaudeTopIsExactlyTheProviderKeys) {
  // "Model" and "apikey" differ from accepted names only in case and must be refused.
  const std::vector<Case> cases = {
      {"model", true},         {"apiKey", true},          {"awsCredentialExport", true}, {"modelOverrides", true},
      {"env", false},          {"permissions", false},    {"statusLine", false},         {"effortLevel", false},
      {"Model", false},        {"apikey", false},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_floor_top(c.key), c.expected) << c.key;
}

TEST(FloorTest, ExclusiveKeysAreNeverFloorKeys) {
  // Repeats the table in floor.cc by hand, so a name dropped or misspelled there fails here. A
  // name added only there goes unnoticed and needs adding here too.
  const std::vector<std::string> exclusive = {
      "CLAUDE_CODE_EXTRA_BODY",           "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS",
      "CLAUDE_CODE_ENABLE_FINE_GRAINED_TOOL_STREAMING", "ENABLE_TOOL_SEARCH",
      "CLAUDE_CODE_DISABLE_THINKING",     "DISABLE_INTERLEAVED_THINKING",
      "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT", "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
      "CLAUDE_CODE_MAX_CONTEXT_TOKENS",   "CLAUDE_CODE_DISABLE_1M_CONTEXT",
      "CLAUDE_CODE_AUTO_COMPACT_WINDOW",  "CLAUDE_CODE_SUBAGENT_MODEL_FORCE",
      "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "CLAUDE_CODE_DISABLE_UNKNOWN_MODEL_WINDOW_ENFORCEMENT",
      "CLAUDE_CODE_DISABLE_ARTIFACT",     "CLAUDE_CODE_AUTO_MODE_SERVER",
  };
  for (const auto& key : exclusive) {
    EXPECT_TRUE(claude_exclusive_env(key)) << key;
    // A key in both classes would be cleared as a floor key whatever its value, which defeats the
    // value check meant for exclusive keys.
    EXPECT_FALSE(claude_floor_env(key)) << key;
  }
  // One letter more than a listed name, and a listed name without its _FORCE end: neither may
  // match.
  EXPECT_FALSE(claude_exclusive_env("CLAUDE_CODE_DISABLE_ARTIFACTS"));
  EXPECT_FALSE(claude_exclusive_env("CLAUDE_CODE_SUBAGENT_MODEL"));
}

TEST(FloorTest, GeminiAndDesktopProfileClasses) {
  // GEMINI_ is not a prefix rule as GOOGLE_ is, so GEMINI_SANDBOX stays with the user.
  const std::vector<Case> gemini = {
      {"GOOGLE_", true},          {"GOOGLE", false},           {"GOOGLE_GEMINI_BASE_URL", true},
      {"GOOGLE_GENAI_USE_VERTEXAI", true}, {"GEMINI_API_KEY", true}, {"GEMINI_SANDBOX", false},
      {"CODE_ASSIST_ENDPOINT", true}, {"GEMINI_CLI_USE_COMPUTE_ADC", true}, {"gemini_api_key", false},
  };
  for (const auto& c : gemini) EXPECT_EQ(gemini_floor_env(c.key), c.expected) << c.key;
  // A shortened and a lengthened name show that this class has no prefix rule at all.
  const std::vector<Case> desktop = {
      {"inferenceProvider", true}, {"inferenceGatewayApiKey", true}, {"modelDiscoveryEnabled", true},
      {"inferenceGateway", false}, {"inferenceModelsX", false},
  };
  for (const auto& c : desktop) EXPECT_EQ(desktop_profile_floor(c.key), c.expected) << c.key;
}

}  // namespace
}  // namespace vevodaz::live::floor
