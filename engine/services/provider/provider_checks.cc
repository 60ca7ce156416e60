// The checks and normalisations every path that stores a provider shares (add, update, the Copilot
// card switch, the Pi and Oh My Pi catalogs).

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/core/provider_meta.h"
#include "engine/core/unicode_text.h"
#include "engine/services/provider/icon.h"
#include "engine/tools/codex_config/login.h"
#include "engine/tools/gemini_config.h"
#include "engine/tools/grok_config.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_steps.h"

namespace vevodaz::services::provider {
namespace {

namespace json = boost::json;

// Checks a provider's settings and tidies its Claude model names and usage-script overrides. The
// validation entry point runs the checks common to all tools, then a per-tool dispatcher that
// either judges the settings itself or asks the tool's module, and ends with the usage-query
// interval; the first failure is the result. The normalisers edit the value they are given and
// report no errors, while the account lookup only reads. Nothing is kept between calls: the
// AppState argument serves to reach the tool modules.
constexpr std::string_view kModel = "ANTHROPIC_MODEL";
constexpr std::string_view kSmallFast = "ANTHROPIC_SMALL_FAST_MODEL";
constexpr std::string_view kHaiku = "ANTHROPIC_DEFAULT_HAIKU_MODEL";
constexpr std::string_view kSonnet = "ANTHROPIC_DEFAULT_SONNET_MODEL";
constexpr std::string_view kOpus = "ANTHROPIC_DEFAULT_OPUS_MODEL";
// Inclusive limit: 1440 passes and 1441 is refused. The error texts spell out 1440 minutes and 24
// hours literally, so they have to change together with this value.
constexpr std::uint64_t kMaxAutoQueryMinutes = 1440;

// Absent, null and non-string members all give nullopt, but an empty string is returned as a
// value. An empty ANTHROPIC_MODEL therefore still counts as a model and can be copied into the
// tiers.
std::optional<std::string> string_member(const json::object& env, std::string_view key) {
  const json::value* v = env.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Returns a view into the caller's text, so that text must outlive the result. Input made only of
// slashes, such as "//", ends up empty, which the callers' code has to expect.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool settings_is_object(const Provider& p) { return p.settings_config.is_object(); }

// Wraps a localized error as a failed Result. Besides the wrong-kind errors it also carries the
// missing and mistyped config errors, so the key, not this function's name, tells which rule
// failed.
Result<void> not_object(std::string_view key, std::string_view zh, std::string_view en) {
  return std::unexpected(AppError::localized(key, zh, en));
}

// The auth member is required and must be an object, though its contents are not looked at, so
// {"auth":{}} gets past that step. The config member is optional and goes to the codex module only
// when it is a string.
Result<void> check_codex(const AppState& state, const Provider& p) {
  if (!settings_is_object(p)) {
    return not_object("provider.codex.settings.not_object", "Codex 配置必须是 JSON 对象",
                      "Codex configuration must be a JSON object");
  }
  // get_object() does not check the kind itself, so the object test above has to come first.
  const json::object& settings = p.settings_config.get_object();
  const json::value* auth = settings.if_contains("auth");
  if (auth == nullptr) {
    return std::unexpected(AppError::localized("provider.codex.auth.missing",
                                               fmt::format("供应商 {} 缺少 auth 配置", p.id),
                                               fmt::format("Provider {} is missing auth configuration", p.id)));
  }
  if (!auth->is_object()) {
    return std::unexpected(AppError::localized("provider.codex.auth.not_object",
                                               fmt::format("供应商 {} 的 auth 配置必须是 JSON 对象", p.id),
                                               fmt::format("Provider {} auth configuration must be a JSON object", p.id)));
  }
  const json::value* config = settings.if_contains("config");
  // An explicit null is treated like an absent config; a number such as 5 falls through to the
  // type error below.
  if (config == nullptr || config->is_null()) return {};
  if (!config->is_string()) {
    return not_object("provider.codex.config.invalid_type", "Codex config 字段必须是字符串",
                      "Codex config field must be a string");
  }
  return tools::of(state).codex->validate_config_toml(std::string_view(config->get_string()));
}

// Unlike the Codex check, config is mandatory here: absent, null and non-string values all give
// the same "missing" error.
Result<void> check_grokbuild(const Provider& p) {
  if (!settings_is_object(p)) {
    return not_object("provider.grokbuild.settings.not_object", "Grok Build 配置必须是 JSON 对象",
                      "Grok Build configuration must be a JSON object");
  }
  const json::value* config = p.settings_config.get_object().if_contains("config");
  if (config == nullptr || !config->is_string()) {
    return not_object("provider.grokbuild.config.missing", "Grok Build 配置缺少 config 字段",
                      "Grok Build configuration is missing the config field");
  }
  std::string_view text = config->get_string();
  // The official category is held to a different validator than the rest, so a text refused for
  // one category may pass for another.
  if (category_is(p, "official")) return grok_config::validate_config_toml_syntax(text);
  return grok_config::validate_config_toml(text);
}

Result<void> check_opencode(const AppState& state, const Provider& p) {
  if (!settings_is_object(p)) {
    return not_object("provider.opencode.settings.not_object", "OpenCode 配置必须是 JSON 对象",
                      "OpenCode configuration must be a JSON object");
  }
  // This exit comes after the object test, so these variants must still be JSON objects but skip
  // the fragment step entirely.
  if (is_omo_variant(p)) return {};
  std::optional<OpenCodeConfigFormat> format;
  if (p.meta) format = p.meta->opencode_config_format;
  const auto& opencode = *tools::of(state).opencode;
  // Building the fragment is itself a check: its failure is returned as the validation error. Only
  // a native fragment is validated further, and it is the built value, not the raw settings, that
  // is passed on.
  VZ_TRY(auto fragment, opencode.provider_fragment(p.id, p.settings_config, format));
  if (fragment.native) return opencode.validate_native_provider(p.id, fragment.value);
  return {};
}

// The tool's own check (the middle of the validation order).
Result<void> check_for_tool(const AppState& state, AppType app, const Provider& p) {
  const auto& m = tools::of(state);
  switch (app) {
    case AppType::Claude:
      if (!settings_is_object(p)) {
        return not_object("provider.claude.settings.not_object", "Claude 配置必须是 JSON 对象",
                          "Claude configuration must be a JSON object");
      }
      return {};
    case AppType::ClaudeDesktop:
      // This one id passes whatever its settings hold, even when they are not an object. Otherwise
      // proxy mode has to be set in the metadata, and a provider without metadata is checked as a
      // direct one.
      if (p.id == "claude-desktop-official") return {};
      if (p.meta && p.meta->claude_desktop_mode == ClaudeDesktopMode::Proxy) {
        return m.claude_desktop->validate_proxy_provider(p);
      }
      return m.claude_desktop->validate_direct_provider(p);
    case AppType::Codex: return check_codex(state, p);
    case AppType::Gemini:
    case AppType::Agy: return gemini_config::validate_gemini_settings(p.settings_config);
    case AppType::GrokBuild: return check_grokbuild(p);
    case AppType::OpenCode: return check_opencode(state, p);
    case AppType::OpenClaw:
      if (!settings_is_object(p)) {
        return not_object("provider.openclaw.settings.not_object", "OpenClaw 配置必须是 JSON 对象",
                          "OpenClaw configuration must be a JSON object");
      }
      return {};
    case AppType::Hermes:
      if (!settings_is_object(p)) {
        return not_object("provider.hermes.settings.not_object", "Hermes 配置必须是 JSON 对象",
                          "Hermes configuration must be a JSON object");
      }
      return {};
    case AppType::Pi: return m.pi->validate_provider(p.id, p.settings_config);
    case AppType::Mcode: return m.mcode->validate_provider(p.id, p.settings_config);
    case AppType::Kimi: return m.kimi->validate_provider(p.id, p.settings_config);
    case AppType::Dsh: return m.dsh->validate_provider(p.id, p.settings_config);
    case AppType::Omp: return m.omp->validate_provider(p.id, p.settings_config);
    case AppType::Copilot: return m.copilot->validate_provider(p.id, p.settings_config);
    case AppType::WorkBuddy:
      // Official entries need only be a JSON object; the others are left entirely to the module,
      // including the object test.
      if (!category_is(p, "official")) return m.workbuddy->validate_provider(p.settings_config);
      if (!settings_is_object(p)) {
        return std::unexpected(AppError::invalid_input("WorkBuddy configuration must be a JSON object"));
      }
      return {};
  }
  // The switch has no default, so an AppType value without a case ends here and passes. A new tool
  // needs its own case to be checked.
  return {};
}

}  // namespace

// Edits the value in place and returns true only if a member was added or removed. Without an env
// object nothing is touched.
bool normalize_claude_models_in_value(json::value& value) {
  json::object* root = value.if_object();
  if (root == nullptr) return false;
  json::value* env_value = root->if_contains("env");
  if (env_value == nullptr || !env_value->is_object()) return false;
  json::object& env = env_value->get_object();

  // The values are copied out as strings because the inserts below may reallocate the object's
  // storage and leave references into it dangling.
  auto model = string_member(env, kModel);
  auto small = string_member(env, kSmallFast);
  auto haiku = string_member(env, kHaiku);
  auto sonnet = string_member(env, kSonnet);
  auto opus = string_member(env, kOpus);
  auto first = [](const std::optional<std::string>& a, const std::optional<std::string>& b,
                  const std::optional<std::string>& c) { return a ? a : (b ? b : c); };
  // Haiku falls back to the small model before the main one, Sonnet and Opus the other way round.
  // With main "M", small "S" and no tiers set, Haiku becomes "S" and the other two "M".
  const std::pair<std::string_view, std::optional<std::string>> tiers[] = {
      {kHaiku, first(haiku, small, model)},
      {kSonnet, first(sonnet, model, small)},
      {kOpus, first(opus, model, small)},
  };

  bool changed = false;
  for (const auto& [key, target] : tiers) {
    // A member of any type counts as present: a null the user wrote stays null.
    if (env.contains(key) || !target) continue;
    env.emplace(key, json::string(*target));
    changed = true;
  }
  // Must follow the tier loop's inputs being read, since the small model feeds them. It goes
  // whatever its type: a numeric value fills no tier, yet is still removed and reported as a
  // change.
  if (auto it = env.find(kSmallFast); it != env.end()) {
    env.erase(it);  // moves the last member into the gap, as the stored files have always had it
    changed = true;
  }
  return changed;
}

// Works on a copy and assigns it back only when something changed. Claude Desktop is a separate
// AppType and is left as it is.
void ProviderService::normalize_provider_if_claude(AppType app, Provider& provider) {
  if (app != AppType::Claude) return;
  json::value copy = provider.settings_config;
  if (normalize_claude_models_in_value(copy)) provider.settings_config = std::move(copy);
}

// Removes an override that is blank or equals what the provider's own settings resolve to. An
// override that differs is kept exactly as written, because trimming serves only the comparison.
void ProviderService::normalize_usage_script_credential_overrides(AppType app, Provider& provider) {
  if (!provider.meta || !provider.meta->usage_script) return;
  UsageScript& script = *provider.meta->usage_script;
  // Leaves before anything is resolved, so this template keeps even a blank key.
  if (script.template_type == "token_plan") return;
  auto [resolved_base, resolved_key] = provider.resolve_usage_credentials(app, codex_config::usage_credentials);

  if (script.api_key) {
    std::string_view key = trim_unicode_whitespace(*script.api_key);
    if (key.empty() || key == trim_unicode_whitespace(resolved_key)) script.api_key.reset();
  }
  if (script.base_url) {
    std::string_view cleaned = strip_trailing_slashes(trim_unicode_whitespace(*script.base_url));
    if (cleaned.empty()) {
      script.base_url.reset();
    } else {
      std::string_view resolved = strip_trailing_slashes(trim_unicode_whitespace(resolved_base));
      if (!resolved.empty() && resolved == cleaned) script.base_url.reset();
    }
  }
}

// Gives an id only for a managed account bound to "codex_oauth" whose id is not blank; each other
// case is nullopt, so callers cannot tell the reasons apart.
std::optional<std::string> ProviderService::managed_codex_oauth_account_id(const Provider& provider) {
  if (!provider.meta || !provider.meta->auth_binding) return std::nullopt;
  const AuthBinding& binding = *provider.meta->auth_binding;
  if (binding.source != AuthBindingSource::ManagedAccount || binding.auth_provider != "codex_oauth") {
    return std::nullopt;
  }
  if (!binding.account_id) return std::nullopt;
  std::string_view id = trim_unicode_whitespace(*binding.account_id);
  if (id.empty()) return std::nullopt;
  // The trimmed view points into the provider, so an owned string is returned.
  return std::string(id);
}

// The order decides which error is reported when several things are wrong: multiplier, icon, tool
// check, interval.
Result<void> ProviderService::validate_provider_settings(const AppState& state, AppType app,
                                                         const Provider& provider) {
  if (provider.meta && provider.meta->billing_multiplier) {
    auto parsed = vevodaz::provider::parse_billing_multiplier(*provider.meta->billing_multiplier);
    if (!parsed) return std::unexpected(AppError::invalid_input(parsed.error()));
  }
  // Only text starting with "data:" is examined; an icon given by name passes unchecked.
  if (provider.icon && provider.icon->size() > 4 && provider.icon->starts_with("data:") &&
      !icon::is_valid_custom_icon(*provider.icon)) {
    return std::unexpected(AppError::localized("provider.icon.invalid", "自定义图标无效，请重新上传",
                                               "The custom icon is invalid, please upload it again"));
  }
  VZ_TRY_VOID(check_for_tool(state, app, provider));
  if (provider.meta && provider.meta->usage_script) {
    auto interval = provider.meta->usage_script->auto_query_interval;
    // Only the upper end is limited here, and an unset interval passes.
    if (interval && *interval > kMaxAutoQueryMinutes) {
      return std::unexpected(AppError::localized(
          "usage_script.interval_too_large",
          fmt::format("自动查询间隔不能超过 1440 分钟（24小时），当前值: {}", *interval),
          fmt::format("Auto query interval cannot exceed 1440 minutes (24 hours), current: {}", *interval)));
    }
  }
  return {};
}

}  // namespace vevodaz::services::provider
