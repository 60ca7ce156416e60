// ProviderMeta: the open-ended options of one provider, kept as compact JSON text in the
// providers table's `meta` column and handled as a JSON value by the model lineup.
//
//   auto meta = ProviderMeta::from_json_text(row_text);         // expected<ProviderMeta, JsonError>
//   if (!meta) return fail(meta.error().to_string());
//   meta->provider_type = "codex_oauth";
//   auto text = meta->to_json_text();                          // {"providerType":"codex_oauth"}
//   auto account = meta->managed_account_id_for("codex_oauth");
//
// Every option is either absent or set; a set false or empty text is kept and written. The JSON
// form has the keys in declaration order with absent options (and empty maps) left out, so the
// empty record is "{}". Reading takes an object or a 32-element array, skips keys it does not
// know (they are gone after the next write), treats null as absent for every optional field, and
// fails as a whole on any wrong value: one bad option makes the whole record unreadable, and the
// caller decides what follows.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/provider_meta_records.h"
#include "engine/formats/json/json_error.h"

namespace vevodaz {

struct ProviderMeta {
  std::map<std::string, CustomEndpoint> custom_endpoints;  // keyed by URL
  std::optional<bool> common_config_enabled;
  std::optional<ClaudeDesktopMode> claude_desktop_mode;
  std::map<std::string, ClaudeDesktopModelRoute> claude_desktop_model_routes;  // keyed by shown model id
  std::optional<UsageScript> usage_script;
  std::optional<bool> endpoint_auto_select;
  std::optional<bool> is_partner;
  std::optional<std::string> partner_promotion_key;
  // Decimal text, parsed by provider::parse_billing_multiplier where it is used.
  std::optional<std::string> billing_multiplier;
  std::optional<std::string> cost_multiplier;
  std::optional<std::string> pricing_model_source;
  std::optional<std::string> limit_daily_usd;
  std::optional<std::string> limit_monthly_usd;
  std::optional<std::string> api_format;
  std::optional<std::string> codex_copilot_api_format;
  std::optional<AuthBinding> auth_binding;
  std::optional<std::string> api_key_field;
  std::optional<bool> is_full_url;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> prompt_cache_routing;
  std::optional<bool> codex_fast_mode;
  std::optional<CodexChatReasoningConfig> codex_chat_reasoning;
  std::optional<std::string> claude_reasoning_effort;
  std::optional<bool> impersonate_claude_code;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::string> custom_user_agent;
  std::optional<LocalProxyRequestOverrides> local_proxy_request_overrides;
  std::optional<bool> live_config_managed;
  std::optional<OpenCodeConfigFormat> opencode_config_format;
  // "github_copilot", "codex_oauth" and "xai_oauth" select the managed sign-in families.
  std::optional<std::string> provider_type;
  std::optional<std::string> github_account_id;
  // Absent and empty differ: absent lets aggregation take the models from the settings.
  std::optional<std::vector<ClaudeStackModel>> stack_models;

  friend bool operator==(const ProviderMeta&, const ProviderMeta&) = default;

  // The account of sign-in family `kind` ("github_copilot", "codex_oauth", "xai_oauth") this
  // provider is bound to: the binding's account when the binding is a managed-account binding to
  // exactly that family (none when it names no account; no fallback then); otherwise, for
  // "github_copilot" only, the older `github_account_id`; otherwise none.
  std::optional<std::string> managed_account_id_for(std::string_view kind) const;

  // Compact JSON text, keys in declaration order (what the providers table stores).
  std::string to_json_text() const;
  // The same object as a JSON value whose members keep declaration order.
  boost::json::value to_json_value() const;
  // Strict text reader: also fails on a key repeated within one object; errors carry positions.
  [[nodiscard]] static std::expected<ProviderMeta, formats::json::JsonError> from_json_text(std::string_view text);
  // Reader of an already parsed value (no positions; a value holds each key once).
  [[nodiscard]] static std::expected<ProviderMeta, formats::json::JsonError> from_json_value(
      const boost::json::value& value);
};

}  // namespace vevodaz

namespace vevodaz::formats::json {

template <>
struct RecordInfo<ProviderMeta> {
  using M = ProviderMeta;
  static constexpr std::string_view name = "ProviderMeta";
  static constexpr auto fields = std::make_tuple(
      field("custom_endpoints", &M::custom_endpoints).defaulted().skip_if_empty(),
      field("commonConfigEnabled", &M::common_config_enabled).skip_if_none(),
      field("claudeDesktopMode", &M::claude_desktop_mode).skip_if_none(),
      field("claudeDesktopModelRoutes", &M::claude_desktop_model_routes).defaulted().skip_if_empty(),
      field("usage_script", &M::usage_script).skip_if_none(),
      field("endpointAutoSelect", &M::endpoint_auto_select).skip_if_none(),
      field("isPartner", &M::is_partner).skip_if_none(),
      field("partnerPromotionKey", &M::partner_promotion_key).skip_if_none(),
      field("billingMultiplier", &M::billing_multiplier).skip_if_none(),
      field("costMultiplier", &M::cost_multiplier).skip_if_none(),
      field("pricingModelSource", &M::pricing_model_source).skip_if_none(),
      field("limitDailyUsd", &M::limit_daily_usd).skip_if_none(),
      field("limitMonthlyUsd", &M::limit_monthly_usd).skip_if_none(),
      field("apiFormat", &M::api_format).skip_if_none(),
      field("codexCopilotApiFormat", &M::codex_copilot_api_format).skip_if_none(),
      field("authBinding", &M::auth_binding).skip_if_none(),
      field("apiKeyField", &M::api_key_field).skip_if_none(),
      field("isFullUrl", &M::is_full_url).skip_if_none(),
      field("promptCacheKey", &M::prompt_cache_key).skip_if_none(),
      field("promptCacheRouting", &M::prompt_cache_routing).skip_if_none(),
      field("codexFastMode", &M::codex_fast_mode).skip_if_none(),
      field("codexChatReasoning", &M::codex_chat_reasoning).skip_if_none(),
      field("claudeReasoningEffort", &M::claude_reasoning_effort).skip_if_none(),
      field("impersonateClaudeCode", &M::impersonate_claude_code).skip_if_none(),
      field("maxOutputTokens", &M::max_output_tokens).skip_if_none(),
      field("customUserAgent", &M::custom_user_agent).skip_if_none(),
      field("localProxyRequestOverrides", &M::local_proxy_request_overrides).skip_if_none(),
      field("liveConfigManaged", &M::live_config_managed).skip_if_none(),
      field("opencodeConfigFormat", &M::opencode_config_format).skip_if_none(),
      field("providerType", &M::provider_type).skip_if_none(),
      field("githubAccountId", &M::github_account_id).skip_if_none(),
      field("stackModels", &M::stack_models).skip_if_none());
};

// Compiled once, in provider_meta_json.cc.
extern template struct Codec<ProviderMeta>;

}  // namespace vevodaz::formats::json
