// The nested records of a provider's options (`ProviderMeta`): the usage query, the account
// binding, the reasoning options of a Chat Completions upstream serving Codex, the local proxy's
// request overrides, the Claude Desktop mode and model routes, stack models, custom endpoints
// and the OpenCode layout.
//
//   auto binding = formats::json::read_text<AuthBinding>(R"({"source":"managed_account"})");
//   formats::json::to_compact_text(*binding);   // {"source":"managed_account"}
//
// Each record reads from an object (undeclared keys are skipped and not kept) or from an array
// of its fields in declaration order, and writes its fields in declaration order, leaving out
// what the field's write rule says. Texts are kept exactly as read: nothing trims or validates
// them here; the code that interprets a text does its own checks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/formats/json/record_decl.h"

namespace vevodaz {

// The usage query of a provider: a script, its limits and the credentials it uses. `api_key`,
// `access_token` and `secret_access_key` are user secrets: never log them.
struct UsageScript {
  bool enabled = false;
  std::string language;
  std::string code;
  std::optional<std::uint64_t> timeout;
  // Credentials that differ from the provider's own; none means the provider's own serve.
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  // "token_plan" (coding-plan quota) and "official_subscription" are the kinds the engine knows.
  std::optional<std::string> template_type;
  std::optional<std::uint64_t> auto_query_interval;
  std::optional<std::string> coding_plan_provider;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> team_organization_id;
  std::optional<std::string> team_project_id;

  friend bool operator==(const UsageScript&, const UsageScript&) = default;
};

enum class AuthBindingSource : std::uint8_t {
  ProviderConfig,  // the provider's own configured credentials (the default)
  ManagedAccount,  // an account signed in through the engine
};

// Which account a provider with managed sign-in uses. A binding with source ProviderConfig is
// inert whatever the other fields hold.
struct AuthBinding {
  AuthBindingSource source = AuthBindingSource::ProviderConfig;
  // "github_copilot", "codex_oauth", "xai_oauth" or "claude_official".
  std::optional<std::string> auth_provider;
  std::optional<std::string> account_id;

  friend bool operator==(const AuthBinding&, const AuthBinding&) = default;
};

// How a Chat Completions upstream that serves Codex takes reasoning controls and returns
// reasoning text. None in a field leaves the choice to the request translation.
struct CodexChatReasoningConfig {
  std::optional<bool> supports_thinking;
  std::optional<bool> supports_effort;
  std::optional<std::string> thinking_param;
  std::optional<std::string> effort_param;
  std::optional<std::string> effort_value_mode;
  std::optional<std::string> output_format;
  // Filled by the reasoning resolution from the model catalog; never read from or written to
  // JSON (none after every read).
  std::optional<std::vector<std::string>> supported_effort_levels;

  friend bool operator==(const CodexChatReasoningConfig&, const CodexChatReasoningConfig&) = default;
};

// Headers and body content the local proxy adds to every upstream request of one provider.
// A body of JSON null cannot be expressed: it is written as null and reads back as none.
struct LocalProxyRequestOverrides {
  std::map<std::string, std::string> headers;
  std::optional<boost::json::value> body;

  friend bool operator==(const LocalProxyRequestOverrides&, const LocalProxyRequestOverrides&) = default;
};

enum class ClaudeDesktopMode : std::uint8_t {
  Direct,  // Claude Desktop calls the provider itself
  Proxy,   // Claude Desktop calls the local proxy's Claude Desktop route
};

// Which upstream model serves a model that Claude Desktop is shown (the map key).
struct ClaudeDesktopModelRoute {
  std::string model;
  std::optional<std::string> label_override;
  std::optional<bool> supports1m;

  friend bool operator==(const ClaudeDesktopModelRoute&, const ClaudeDesktopModelRoute&) = default;
};

// One model a Claude provider contributes to the aggregated (stack) model list.
struct ClaudeStackModel {
  std::string model;
  std::optional<std::string> display_name;
  bool one_m = false;  // one-million-token context

  friend bool operator==(const ClaudeStackModel&, const ClaudeStackModel&) = default;
};

// An endpoint address the user added to a provider (keyed by its URL in the options).
struct CustomEndpoint {
  std::string url;
  std::int64_t added_at = 0;  // Unix milliseconds
  std::optional<std::int64_t> last_used;

  friend bool operator==(const CustomEndpoint&, const CustomEndpoint&) = default;
};

enum class OpenCodeConfigFormat : std::uint8_t {
  V1,  // a member of OpenCode's top-level "provider" object
  V2,  // a member of OpenCode's top-level "providers" object
};

}  // namespace vevodaz

namespace vevodaz::formats::json {

template <>
struct RecordInfo<UsageScript> {
  static constexpr std::string_view name = "UsageScript";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &UsageScript::enabled), field("language", &UsageScript::language),
      field("code", &UsageScript::code), field("timeout", &UsageScript::timeout).skip_if_none(),
      field("apiKey", &UsageScript::api_key).skip_if_none(),
      field("baseUrl", &UsageScript::base_url).skip_if_none(),
      field("accessToken", &UsageScript::access_token).skip_if_none(),
      field("userId", &UsageScript::user_id).skip_if_none(),
      field("templateType", &UsageScript::template_type).skip_if_none(),
      field("autoQueryInterval", &UsageScript::auto_query_interval).skip_if_none(),
      field("codingPlanProvider", &UsageScript::coding_plan_provider).skip_if_none(),
      field("accessKeyId", &UsageScript::access_key_id).skip_if_none(),
      field("secretAccessKey", &UsageScript::secret_access_key).skip_if_none(),
      field("teamOrganizationId", &UsageScript::team_organization_id).skip_if_none(),
      field("teamProjectId", &UsageScript::team_project_id).skip_if_none());
};

template <>
struct EnumInfo<AuthBindingSource> {
  static constexpr std::array<std::pair<AuthBindingSource, std::string_view>, 2> variants{{
      {AuthBindingSource::ProviderConfig, "provider_config"},
      {AuthBindingSource::ManagedAccount, "managed_account"},
  }};
};

template <>
struct RecordInfo<AuthBinding> {
  static constexpr std::string_view name = "AuthBinding";
  static constexpr auto fields =
      std::make_tuple(field("source", &AuthBinding::source).defaulted(),
                      field("authProvider", &AuthBinding::auth_provider).skip_if_none(),
                      field("accountId", &AuthBinding::account_id).skip_if_none());
};

template <>
struct RecordInfo<CodexChatReasoningConfig> {
  static constexpr std::string_view name = "CodexChatReasoningConfig";
  static constexpr auto fields = std::make_tuple(
      field("supportsThinking", &CodexChatReasoningConfig::supports_thinking).skip_if_none(),
      field("supportsEffort", &CodexChatReasoningConfig::supports_effort).skip_if_none(),
      field("thinkingParam", &CodexChatReasoningConfig::thinking_param).skip_if_none(),
      field("effortParam", &CodexChatReasoningConfig::effort_param).skip_if_none(),
      field("effortValueMode", &CodexChatReasoningConfig::effort_value_mode).skip_if_none(),
      field("outputFormat", &CodexChatReasoningConfig::output_format).skip_if_none());
};

template <>
struct RecordInfo<LocalProxyRequestOverrides> {
  static constexpr std::string_view name = "LocalProxyRequestOverrides";
  static constexpr auto fields =
      std::make_tuple(field("headers", &LocalProxyRequestOverrides::headers).defaulted().skip_if_empty(),
                      field("body", &LocalProxyRequestOverrides::body).skip_if_none());
};

template <>
struct EnumInfo<ClaudeDesktopMode> {
  static constexpr std::array<std::pair<ClaudeDesktopMode, std::string_view>, 2> variants{{
      {ClaudeDesktopMode::Direct, "direct"},
      {ClaudeDesktopMode::Proxy, "proxy"},
  }};
};

template <>
struct RecordInfo<ClaudeDesktopModelRoute> {
  static constexpr std::string_view name = "ClaudeDesktopModelRoute";
  static constexpr auto fields =
      std::make_tuple(field("model", &ClaudeDesktopModelRoute::model),
                      field("labelOverride", &ClaudeDesktopModelRoute::label_override).skip_if_none(),
                      field("supports1m", &ClaudeDesktopModelRoute::supports1m).skip_if_none());
};

template <>
struct RecordInfo<ClaudeStackModel> {
  static constexpr std::string_view name = "ClaudeStackModel";
  static constexpr auto fields = std::make_tuple(
      field("model", &ClaudeStackModel::model),
      field("displayName", &ClaudeStackModel::display_name).defaulted().skip_if_none(),
      field("oneM", &ClaudeStackModel::one_m).defaulted().skip_if([](bool one_m) { return !one_m; }));
};

template <>
struct RecordInfo<CustomEndpoint> {
  static constexpr std::string_view name = "CustomEndpoint";
  static constexpr auto fields = std::make_tuple(field("url", &CustomEndpoint::url),
                                                 field("addedAt", &CustomEndpoint::added_at),
                                                 field("lastUsed", &CustomEndpoint::last_used).skip_if_none());
};

template <>
struct EnumInfo<OpenCodeConfigFormat> {
  static constexpr std::array<std::pair<OpenCodeConfigFormat, std::string_view>, 2> variants{{
      {OpenCodeConfigFormat::V1, "v1"},
      {OpenCodeConfigFormat::V2, "v2"},
  }};
};

// Compiled once, in provider_meta_records_json.cc.
extern template struct Codec<UsageScript>;
extern template struct Codec<AuthBindingSource>;
extern template struct Codec<AuthBinding>;
extern template struct Codec<CodexChatReasoningConfig>;
extern template struct Codec<LocalProxyRequestOverrides>;
extern template struct Codec<ClaudeDesktopMode>;
extern template struct Codec<ClaudeDesktopModelRoute>;
extern template struct Codec<ClaudeStackModel>;
extern template struct Codec<CustomEndpoint>;
extern template struct Codec<OpenCodeConfigFormat>;

}  // namespace vevodaz::formats::json
