/*
 * Decides by name alone whether a settings key belongs to the provider. Each public function tests
 * a key against one fixed table, and the two environment classes for Claude Code and Gemini also
 * accept prefixes. The functions share no mutable state and can be called in any order. The two
 * Claude environment classes must stay disjoint, so a new name has to be checked against both.
 */
#include "engine/live/floor.h"

#include <algorithm>
#include <array>

namespace vevodaz::live::floor {
namespace {

// Compares whole names with their case. Array sizes are written out by hand: a size larger than
// its list would leave empty entries, and an empty key would then match.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// Names that no prefix in claude_floor_env covers. Only this one GOOGLE_ name counts for Claude;
// GOOGLE_API_KEY does not.
constexpr std::array<std::string_view, 14> kClaudeEnvExact = {
    "CLOUD_ML_REGION",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_GATEWAY",
    "CLAUDE_CODE_USE_MANTLE",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
    "CLAUDE_CODE_OAUTH_SCOPES",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "CLAUDE_CODE_API_KEY_HELPER_TTL_MS",
};

constexpr std::array<std::string_view, 13> kClaudeTop = {
    "model",          "apiKey",         "apiBaseUrl",     "apiKeyHelper",   "modelPicker",
    "primaryModel",   "advisorModel",   "fallbackModel",  "smallFastModel", "modelOverrides",
    "awsAuthRefresh", "gcpAuthRefresh", "awsCredentialExport",
};

// CLAUDE_CODE_SUBAGENT_MODEL_FORCE is here while CLAUDE_CODE_SUBAGENT_MODEL is in the floor table;
// whole-name comparison keeps them apart. A name starting with a floor prefix must not be added.
constexpr std::array<std::string_view, 16> kClaudeExclusive = {
    "CLAUDE_CODE_EXTRA_BODY",
    "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS",
    "CLAUDE_CODE_ENABLE_FINE_GRAINED_TOOL_STREAMING",
    "ENABLE_TOOL_SEARCH",
    "CLAUDE_CODE_DISABLE_THINKING",
    "DISABLE_INTERLEAVED_THINKING",
    "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT",
    "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS",
    "CLAUDE_CODE_DISABLE_1M_CONTEXT",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "CLAUDE_CODE_SUBAGENT_MODEL_FORCE",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY",
    "CLAUDE_CODE_DISABLE_UNKNOWN_MODEL_WINDOW_ENFORCEMENT",
    "CLAUDE_CODE_DISABLE_ARTIFACT",
    "CLAUDE_CODE_AUTO_MODE_SERVER",
};

constexpr std::array<std::string_view, 8> kGeminiExact = {
    "GEMINI_API_KEY",         "GEMINI_MODEL",          "GEMINI_DEFAULT_AUTH_TYPE", "GEMINI_API_KEY_AUTH_MECHANISM",
    "GEMINI_CLI_CUSTOM_HEADERS", "GEMINI_CLI_USE_COMPUTE_ADC", "CODE_ASSIST_ENDPOINT", "CODE_ASSIST_API_VERSION",
};

constexpr std::array<std::string_view, 6> kDesktopProfile = {
    "inferenceProvider",          "inferenceGatewayBaseUrl", "inferenceGatewayApiKey",
    "inferenceGatewayAuthScheme", "inferenceModels",         "modelDiscoveryEnabled",
};

}  // namespace

bool claude_floor_env(std::string_view key) {
  if (key.starts_with("ANTHROPIC_") || key.starts_with("AWS_") || key.starts_with("VERTEX_REGION_")) return true;
  if (one_of(kClaudeEnvExact, key)) return true;
  // "CLAUDE_CODE_SKIP_" ... "_AUTH", the underscore between them may be shared.
  constexpr std::string_view kSkip = "CLAUDE_CODE_SKIP_";
  constexpr std::string_view kAuth = "_AUTH";
  // The smallest length is 17 + 5 - 1 = 21, exactly that of CLAUDE_CODE_SKIP_AUTH, where one
  // underscore ends the prefix and begins the suffix.
  return key.starts_with(kSkip) && key.ends_with(kAuth) && key.size() >= kSkip.size() + kAuth.size() - 1;
}

bool claude_floor_top(std::string_view key) { return one_of(kClaudeTop, key); }

bool claude_exclusive_env(std::string_view key) { return one_of(kClaudeExclusive, key); }

bool gemini_floor_env(std::string_view key) { return key.starts_with("GOOGLE_") || one_of(kGeminiExact, key); }

bool desktop_profile_floor(std::string_view key) { return one_of(kDesktopProfile, key); }

}  // namespace vevodaz::live::floor
