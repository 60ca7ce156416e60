/*
 * Turns a parsed provider link into a Provider record. build_provider_from_request settles the API
 * format, refuses values the tool would expand, has settings_for choose the builder for the tool's
 * own settings layout, and then adds metadata: a usage query, an API format or Claude Desktop's
 * model routes. The first failing step ends the work and its error is returned, so a half-filled
 * Provider is never handed out. The functions share no state; they read the request and return new
 * values.
 */
#include "engine/deeplink/provider.h"

#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/deeplink/codex_link.h"
#include "engine/deeplink/copilot_link.h"
#include "engine/deeplink/grok_link.h"
#include "engine/deeplink/parser.h"
#include "engine/deeplink/tool_settings.h"
#include "engine/deeplink/utils.h"
#include "engine/formats/json/reader.h"
#include "engine/services/coding_plan/coding_plan.h"
#include "engine/tools/claude_desktop_config.h"

namespace vevodaz::deeplink {
namespace {

namespace json = boost::json;

// Filters what a link's configuration may add to the environment: members without this prefix are
// left behind.
constexpr std::string_view kClaudeEnvPrefix = "ANTHROPIC_";

std::string trimmed(std::string_view s) { return std::string(trim_unicode_whitespace(s)); }

std::string trimmed_without_trailing_slashes(std::string_view s) {
  s = trim_unicode_whitespace(s);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The "ANTHROPIC_" members of the "env" object of a JSON configuration; empty when the link has
// no configuration, a TOML one, or one that does not decode.
json::object claude_env_seed(const DeepLinkImportRequest& r) {
  json::object seed;
  // A configuration without a stated format is taken as JSON. Here and in the checks below, one
  // that cannot be used gives an empty seed rather than an error, so the link's own parameters
  // still make a provider.
  if (!r.config || (r.config_format && *r.config_format != "json")) return seed;
  auto bytes = decode_base64_param("config", *r.config);
  if (!bytes || utf8_fault(*bytes)) return seed;
  auto value = formats::json::parse(*bytes);
  if (!value || !value->is_object()) return seed;
  const json::value* env = value->get_object().if_contains("env");
  if (env == nullptr || !env->is_object()) return seed;
  for (const auto& member : env->get_object()) {
    if (std::string_view(member.key()).starts_with(kClaudeEnvPrefix)) {
      seed.insert_or_assign(member.key(), member.value());
    }
  }
  return seed;
}

// The seed goes in first so that the link's parameters overwrite it. The token and base URL are
// assigned unconditionally, so the seed's values for those two do not survive; a model from the
// seed stays unless the link names one for the same slot.
json::value claude_settings(const DeepLinkImportRequest& r) {
  json::object env = claude_env_seed(r);
  env["ANTHROPIC_AUTH_TOKEN"] = r.api_key.value_or("");
  env["ANTHROPIC_BASE_URL"] = get_primary_endpoint(r);
  if (r.model) env["ANTHROPIC_MODEL"] = *r.model;
  if (r.haiku_model) env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = *r.haiku_model;
  if (r.sonnet_model) env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = *r.sonnet_model;
  if (r.opus_model) env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = *r.opus_model;
  json::object settings;
  settings["env"] = std::move(env);
  return settings;
}

json::value agy_settings(const DeepLinkImportRequest& r) {
  json::value settings = build_gemini_settings(r);
  // get_object() does not check the type, so this relies on build_gemini_settings returning an
  // object whose "env" is itself an object. The model leaves the environment here and goes to
  // config.model.name instead.
  settings.get_object()["env"].get_object().erase("GEMINI_MODEL");
  if (r.model) {
    json::object name;
    name["name"] = *r.model;
    json::object config;
    config["model"] = std::move(name);
    settings.get_object()["config"] = std::move(config);
  }
  return settings;
}

// Settings for the tools that keep a list of models per provider. The model is the list's key, so
// a missing or blank one is refused: " m1 " gives models {"m1": {"name": "m1"}}.
Result<json::value> catalog_entry(AppType app, const DeepLinkImportRequest& r, std::optional<ApiFormat> format) {
  const std::string model = r.model ? trimmed(*r.model) : std::string();
  if (model.empty()) {
    return std::unexpected(
        invalid_link(fmt::format("{} providers need a model; add 'model' to the link", as_str(app))));
  }
  // Falls back to the tool's name for OpenAI chat in two cases: the link gives no format, or the
  // tool has no name of its own for the one given.
  std::optional<std::string_view> api = format ? ApiFormat::native_value(*format, app) : std::nullopt;
  if (!api) api = ApiFormat::native_value(ApiFormat::kOpenaiChat, app);
  json::object options;
  options["baseURL"] = get_primary_endpoint(r);
  options["apiKey"] = r.api_key.value_or("");
  json::object entry;
  entry["name"] = model;
  json::object models;
  models[model] = std::move(entry);
  json::object s;
  s["name"] = r.name.value_or("");
  s["kind"] = "custom";
  s["enabled"] = true;
  s["api"] = api.value_or("");
  s["options"] = std::move(options);
  s["models"] = std::move(models);
  return s;
}

// Some builders take no format. For Claude, Codex and GrokBuild it is recorded in the metadata by
// build_provider_from_request instead. The return after the switch answers for a value that no
// case names.
Result<json::value> settings_for(AppType app, const DeepLinkImportRequest& r, std::optional<ApiFormat> format) {
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop: return claude_settings(r);
    case AppType::Codex: return build_codex_settings(r);
    case AppType::Gemini: return build_gemini_settings(r);
    case AppType::Agy: return agy_settings(r);
    case AppType::GrokBuild: return build_grokbuild_settings(r);
    case AppType::Pi: return build_pi_settings(r, format);
    case AppType::Omp: return build_omp_settings(r, format);
    case AppType::Kimi: return build_kimi_settings(r, format);
    case AppType::Hermes: return build_hermes_settings(r, format);
    case AppType::OpenCode: return build_opencode_settings(r, format);
    case AppType::WorkBuddy: return build_workbuddy_settings(r);
    case AppType::Copilot: return build_copilot_settings(r, format);
    case AppType::OpenClaw: return build_additive_app_settings(r, format);
    case AppType::Mcode:
    case AppType::Dsh: return catalog_entry(app, r, format);
  }
  return std::unexpected(invalid_link(fmt::format("Invalid app type: {}", as_str(app))));
}

// The coding-plan vendor text of the primary endpoint; ZenMux is recorded for Claude Code only.
std::optional<std::string> coding_plan_vendor(AppType app, const DeepLinkImportRequest& r) {
  namespace coding_plan = services::coding_plan;
  auto plan = coding_plan::detect_provider(get_primary_endpoint(r));
  if (!plan) return std::nullopt;
  if (*plan == coding_plan::CodingPlan::kZenMux && app != AppType::Claude) return std::nullopt;
  return std::string(coding_plan::identifier(*plan));
}

// Gives nothing when the link has no usage parameter and the endpoint belongs to no known plan.
// Otherwise the query is either the plan's template or the link's own script.
Result<std::optional<UsageScript>> usage_script_for(AppType app, const DeepLinkImportRequest& r) {
  const auto vendor = coding_plan_vendor(app, r);
  // Presence counts, not the value: usageEnabled=false alone still produces a record, one that is
  // switched off.
  const bool asked = r.usage_script || r.usage_enabled || r.usage_api_key || r.usage_base_url ||
                     r.usage_access_token || r.usage_user_id || r.usage_auto_interval;
  if (!asked && !vendor) return std::optional<UsageScript>();
  std::string code;
  if (r.usage_script) {
    VZ_TRY(code, decode_base64_param("usage_script", *r.usage_script));
    if (auto fault = utf8_fault(code)) {
      return std::unexpected(invalid_link(fmt::format("Invalid UTF-8 in usage_script: {}", *fault)));
    }
  }
  UsageScript s;
  s.language = "javascript";
  s.timeout = 10;
  s.api_key = usage_api_key_override(r);
  s.base_url = usage_base_url_override(r);
  // A script in the link wins over the plan's template; one that decodes to nothing counts as no
  // script. The link's own switch and interval override the template's defaults, which are on (off
  // for volcengine) and 5.
  if (code.empty() && vendor) {
    s.enabled = r.usage_enabled.value_or(*vendor != "volcengine");
    s.auto_query_interval = r.usage_auto_interval.value_or(5);
    s.template_type = "token_plan";
    s.coding_plan_provider = *vendor;
  } else {
    // Must come before the move below, which would leave `code` unspecified. Without an explicit
    // switch, a link that carries a script is on and one with only, say, a user id is off.
    s.enabled = r.usage_enabled.value_or(!code.empty());
    s.code = std::move(code);
    s.auto_query_interval = r.usage_auto_interval;
    s.access_token = r.usage_access_token;
    s.user_id = r.usage_user_id;
  }
  return std::optional<UsageScript>(std::move(s));
}

// Claude Desktop runs direct when every listed model is one it takes as it is and the format is
// Anthropic's; otherwise through the proxy, with its four shown models routed to the link's.
Result<void> claude_desktop_routes(ProviderMeta& meta, const DeepLinkImportRequest& r,
                                   std::optional<ApiFormat> format) {
  // Holds the trimmed, non-blank models with the main one first, so front() is the main model when
  // there is one and otherwise the first of Sonnet, Opus and Haiku.
  std::vector<std::string> listed;
  for (const auto* field : {&r.model, &r.sonnet_model, &r.opus_model, &r.haiku_model}) {
    if (*field && !trimmed(**field).empty()) listed.push_back(trimmed(**field));
  }
  const ApiFormat effective = format.value_or(ApiFormat::kAnthropic);
  // Stays true for an empty list, so an Anthropic link without models runs direct and has no
  // routes.
  bool all_safe = true;
  for (const auto& m : listed) all_safe = all_safe && claude_desktop_config::is_claude_safe_model_id(m);
  if (effective == ApiFormat::kAnthropic && all_safe) {
    meta.claude_desktop_mode = ClaudeDesktopMode::Direct;
    meta.api_format = "anthropic";
    for (const auto& m : listed) {
      meta.claude_desktop_model_routes[m] = ClaudeDesktopModelRoute{m, std::nullopt, std::nullopt};
    }
    return {};
  }
  // Keeps front() valid below. With Anthropic's format an empty list has already returned above,
  // so only other formats get here without a model.
  if (listed.empty()) {
    return std::unexpected(invalid_link(
        "Claude Desktop links that use a non-Anthropic apiFormat need a model; add 'model' to the link"));
  }
  meta.claude_desktop_mode = ClaudeDesktopMode::Proxy;
  meta.api_format = std::string(effective.name());
  // A tier the link leaves blank uses the first listed model. With model=m1 and opusModel=o1, Opus
  // is routed to o1 and the other three to m1.
  auto upstream = [&](const std::optional<std::string>& field) {
    if (field && !trimmed(*field).empty()) return trimmed(*field);
    return listed.front();
  };
  const std::pair<std::string_view, std::string> routes[] = {
      {"claude-sonnet-5", upstream(r.sonnet_model)},
      {"claude-opus-5", upstream(r.opus_model)},
      {"claude-haiku-4-5", upstream(r.haiku_model)},
      {"claude-fable-5", listed.front()},
  };
  for (const auto& [shown, model] : routes) {
    meta.claude_desktop_model_routes[std::string(shown)] = ClaudeDesktopModelRoute{model, model, std::nullopt};
  }
  return {};
}

}  // namespace

// Returns a key only if it differs from the provider's own after trimming: apiKey "k" with
// usageApiKey " k " gives none, so the same key is not stored twice.
std::optional<std::string> usage_api_key_override(const DeepLinkImportRequest& r) {
  if (!r.usage_api_key) return std::nullopt;
  const std::string key = trimmed(*r.usage_api_key);
  if (key.empty()) return std::nullopt;
  if (r.api_key) {
    const std::string own = trimmed(*r.api_key);
    if (!own.empty() && own == key) return std::nullopt;
  }
  return key;
}

std::optional<std::string> usage_base_url_override(const DeepLinkImportRequest& r) {
  if (!r.usage_base_url) return std::nullopt;
  const std::string url = trimmed_without_trailing_slashes(*r.usage_base_url);
  if (url.empty() || url == trimmed_without_trailing_slashes(get_primary_endpoint(r))) return std::nullopt;
  return url;
}

// Leaves out the keys the link has no value for, where catalog_entry writes empty strings. A link
// without a format gets "openai-completions".
json::value build_additive_app_settings(const DeepLinkImportRequest& r, std::optional<ApiFormat> format) {
  const std::string endpoint = get_primary_endpoint(r);
  json::object s;
  if (!endpoint.empty()) s["baseUrl"] = endpoint;
  if (r.api_key) s["apiKey"] = *r.api_key;
  std::string_view api = "openai-completions";
  if (format) {
    switch (format->value()) {
      case ApiFormat::kAnthropic: api = "anthropic-messages"; break;
      case ApiFormat::kOpenaiChat: api = "openai-completions"; break;
      case ApiFormat::kOpenaiResponses: api = "openai-responses"; break;
      case ApiFormat::kGeminiNative: api = "google-generative-ai"; break;
    }
  }
  s["api"] = api;
  if (r.model) {
    json::object model;
    model["id"] = *r.model;
    model["name"] = *r.model;
    s["models"] = json::array{std::move(model)};
  }
  return s;
}

Result<Provider> build_provider_from_request(AppType app, const DeepLinkImportRequest& r) {
  std::optional<ApiFormat> format;
  if (r.api_format) {
    // Tests the format against the tool before it is parsed, so a format the tool cannot use ends
    // the import here.
    VZ_TRY_VOID(check_api_format(as_str(app), *r.api_format));
    VZ_TRY(ApiFormat parsed, ApiFormat::parse(*r.api_format));
    format = parsed;
  }
  // Runs before any builder, so that a refused value is not copied into settings.
  VZ_TRY_VOID(check_link_values(app, r));
  VZ_TRY(json::value settings, settings_for(app, r, format));

  std::optional<ProviderMeta> meta;
  VZ_TRY(std::optional<UsageScript> usage, usage_script_for(app, r));
  if (usage) {
    meta.emplace();
    meta->usage_script = std::move(usage);
  }
  // The metadata stays absent if there is neither a usage query nor a native name for the format.
  // A link without apiFormat records none.
  if (app == AppType::Claude || app == AppType::Codex || app == AppType::GrokBuild) {
    if (auto native = format ? ApiFormat::native_value(*format, app) : std::nullopt) {
      if (!meta) meta.emplace();
      meta->api_format = std::string(*native);
    }
  } else if (app == AppType::ClaudeDesktop) {
    // Claude Desktop needs metadata in each case, for its mode. An existing record is kept,
    // because it already holds the usage script.
    if (!meta) meta.emplace();
    VZ_TRY_VOID(claude_desktop_routes(*meta, r, format));
  }

  Provider p;
  p.name = r.name.value_or("");
  p.settings_config = std::move(settings);
  p.website_url = r.homepage;
  p.notes = r.notes;
  p.icon = r.icon;
  p.meta = std::move(meta);
  return p;
}

}  // namespace vevodaz::deeplink
