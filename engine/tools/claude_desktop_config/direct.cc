// Direct mode: Claude Desktop talks to the provider's own Anthropic endpoint with its bearer token.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/claude_desktop_config/internal.h"

namespace vevodaz::claude_desktop_config {
namespace {

using detail::is_blank;
using detail::trim;

// Turns a provider into the gateway profile that lets Claude Desktop call the provider's endpoint
// without the local proxy. write_direct asks direct_target for the profile, which validates the
// provider, extracts its credentials and model list, and passes them to build_gateway_profile; the
// result then goes to run. An error at any of these steps returns before run is called, so a
// refused provider causes no write. A null or official provider is not an error: it yields an
// empty optional, which run receives as the request to remove the profile.
AppError direct_error(std::string_view key, std::string_view zh, std::string_view en) {
  return AppError::localized(key, zh, en);
}

// Rank of the name, then its bytes, then 1M entries first.
bool spec_before(const InferenceModelSpec& a, const InferenceModelSpec& b) {
  const int ra = claude_role_rank(a.name);
  const int rb = claude_role_rank(b.name);
  if (ra != rb) return ra < rb;
  if (a.name != b.name) return a.name < b.name;
  // With equal flags this is false in both directions, as a sort comparator must be.
  return a.supports_1m && !b.supports_1m;
}

}  // namespace

// The official provider is ruled out first, so its meta cannot send it to the proxy. Without meta
// the answer is false, Proxy mode then decides alone, and otherwise the OAuth check has the last
// word. A false result does not promise that validate_direct_provider will accept the provider,
// since that function also looks at the API format and the full URL flag.
bool needs_routing(const Provider& provider) {
  if (detail::is_official(provider)) return false;
  if (!provider.meta) return false;
  if (provider.meta->claude_desktop_mode == ClaudeDesktopMode::Proxy) return true;
  return detail::is_oauth_provider(provider);
}

// The checks run in a fixed order and the first failure is the one reported. A provider without
// meta skips the mode and format checks but still needs valid credentials.
Result<void> validate_direct_provider(const Provider& provider) {
  if (detail::is_official(provider)) return {};
  if (!provider.settings_config.is_object()) {
    return std::unexpected(direct_error("claude_desktop.provider.settings_not_object",
                                        "Claude Desktop 直连供应商配置必须是 JSON 对象",
                                        "Claude Desktop direct provider configuration must be a JSON object"));
  }
  if (const auto& meta = provider.meta) {
    // Only the exact native name passes; a padded "anthropic " is a different format.
    if (meta->api_format && !is_blank(*meta->api_format) && *meta->api_format != "anthropic") {
      return std::unexpected(direct_error("claude_desktop.provider.api_format_unsupported",
                                          "Claude Desktop 第一阶段只支持原生 Anthropic Messages API",
                                          "Claude Desktop phase 1 only supports native Anthropic Messages API"));
    }
    if (meta->claude_desktop_mode == ClaudeDesktopMode::Proxy) {
      return std::unexpected(direct_error("claude_desktop.provider.mode_unsupported",
                                          "该供应商是 Claude Desktop 本地路由模式，不能按直连模式写入",
                                          "This Claude Desktop provider uses proxy mode and cannot be written as "
                                          "direct mode"));
    }
    if (meta->provider_type && detail::is_oauth_provider_type(*meta->provider_type)) {
      return std::unexpected(direct_error("claude_desktop.provider.type_unsupported",
                                          "Claude Desktop 直连模式不支持需要本地代理转换的供应商",
                                          "Claude Desktop direct mode does not support providers that require "
                                          "local proxy conversion"));
    }
    if (meta->is_full_url == true) {
      return std::unexpected(direct_error("claude_desktop.provider.full_url_unsupported",
                                          "Claude Desktop 直连模式不支持完整 URL 端点配置",
                                          "Claude Desktop direct mode does not support full URL endpoint "
                                          "configuration"));
    }
  }
  // Both results are dropped here; the calls serve only to surface their errors. Models come
  // first, so a provider with a bad route and no token reports the route.
  VZ_TRY_VOID(direct_inference_model_specs(provider));
  VZ_TRY_VOID(direct_gateway_credentials(provider));
  return {};
}

Result<DirectCredentials> direct_gateway_credentials(const Provider& provider) {
  const boost::json::object* env = detail::env_of(provider);
  if (env == nullptr) {
    return std::unexpected(direct_error("claude_desktop.provider.env_missing",
                                        "Claude Desktop 直连供应商缺少 env 配置",
                                        "Claude Desktop direct provider is missing env configuration"));
  }
  const auto base_url = detail::text_of(env->if_contains("ANTHROPIC_BASE_URL"));
  if (!base_url || is_blank(*base_url)) {
    return std::unexpected(direct_error("claude_desktop.provider.base_url_missing",
                                        "Claude Desktop 直连供应商缺少 ANTHROPIC_BASE_URL",
                                        "Claude Desktop direct provider is missing ANTHROPIC_BASE_URL"));
  }
  // Claude Desktop sends the credential as a bearer token; an x-api-key style key would be refused
  // by the endpoint, so ANTHROPIC_API_KEY is not taken in its place.
  const auto token = detail::text_of(env->if_contains("ANTHROPIC_AUTH_TOKEN"));
  if (!token || is_blank(*token)) {
    return std::unexpected(direct_error("claude_desktop.provider.auth_token_missing",
                                        "Claude Desktop 直连供应商缺少 ANTHROPIC_AUTH_TOKEN（Bearer Token）",
                                        "Claude Desktop direct provider is missing ANTHROPIC_AUTH_TOKEN (Bearer "
                                        "Token)"));
  }
  return DirectCredentials{std::string(trim(*base_url)), std::string(trim(*token))};
}

// No meta, or no usable routes, gives an empty list and not an error. One invalid route fails the
// whole list, so callers never get a partial one.
Result<std::vector<InferenceModelSpec>> direct_inference_model_specs(const Provider& provider) {
  std::vector<InferenceModelSpec> specs;
  if (!provider.meta) return specs;
  for (const auto& [key, route] : provider.meta->claude_desktop_model_routes) {
    // Trimming can make two distinct keys equal, for example "claude-opus-5" and "claude-opus-5 ",
    // which is why duplicates are removed at the end.
    const std::string_view id = trim(key);
    if (id.empty()) continue;
    // This runs before the mapping check, so a route glm-5 to glm-5 fails as an invalid name even
    // though nothing is renamed.
    if (!is_claude_safe_model_id(id)) {
      return std::unexpected(AppError::localized(
          "claude_desktop.provider.route_invalid",
          fmt::format("Claude Desktop 直连模型必须使用 claude-* 或 anthropic/claude-* 名称: {}", id),
          fmt::format("Claude Desktop direct model must use a claude-* or anthropic/claude-* name: {}", id)));
    }
    // Direct mode cannot rename: a blank model means the id itself.
    const std::string_view model = trim(route.model);
    // claude-sonnet-5 to claude-sonnet-5 passes, while claude-sonnet-5 to claude-opus-5 is
    // refused.
    if (!model.empty() && model != id) {
      return std::unexpected(AppError::localized(
          "claude_desktop.provider.direct_mapping_unsupported",
          fmt::format("Claude Desktop 直连模式不能映射模型: {} -> {}；非 Claude 官方模型请使用本地路由模式", id, model),
          fmt::format("Claude Desktop direct mode cannot map models: {} -> {}; use proxy mode for non-Claude "
                      "official models",
                      id, model)));
    }
    InferenceModelSpec spec;
    spec.name = std::string(id);
    if (route.label_override && !is_blank(*route.label_override)) {
      spec.label_override = std::string(trim(*route.label_override));
    }
    spec.supports_1m = route.supports1m == true;
    specs.push_back(std::move(spec));
  }
  // Stability matters for entries equal in name and 1M flag: they keep their route order, which
  // settles whose label survives the next step.
  std::stable_sort(specs.begin(), specs.end(), spec_before);
  // std::unique drops only adjacent repeats, so it depends on the sort. Of two claude-opus-5
  // entries, one with 1M support and one without, the 1M entry stands first and is kept with its
  // own label; the other entry's label is lost.
  specs.erase(std::unique(specs.begin(), specs.end(),
                          [](const InferenceModelSpec& a, const InferenceModelSpec& b) { return a.name == b.name; }),
              specs.end());
  return specs;
}

Result<std::optional<boost::json::object>> direct_target(const Provider* provider) {
  if (provider == nullptr || detail::is_official(*provider)) return std::optional<boost::json::object>();
  VZ_TRY_VOID(validate_direct_provider(*provider));
  VZ_TRY(auto credentials, direct_gateway_credentials(*provider));
  VZ_TRY(auto models, direct_inference_model_specs(*provider));
  std::optional<std::vector<InferenceModelSpec>> listed;
  // Without models Claude Desktop keeps its own list.
  if (!models.empty()) listed = std::move(models);
  return std::optional<boost::json::object>(build_gateway_profile(credentials.base_url, credentials.token, listed));
}

// The profile is built completely before run starts, and target is handed through untouched.
Result<void> write_direct(database::Database& db, std::string_view op, const Provider* provider,
                          const mode::PendingTarget& target) {
  VZ_TRY(auto profile, direct_target(provider));
  return run(db, op, true, profile, target);
}

// Uses the same path as a switch but passes a default PendingTarget, where a switch can name the
// provider to point to.
Result<void> apply_provider(database::Database& db, const Provider& provider) {
  return write_direct(db, "apply", &provider, mode::PendingTarget{});
}

}  // namespace vevodaz::claude_desktop_config
