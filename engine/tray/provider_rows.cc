// The per-provider decisions of the tray: menu rows, whether routing is needed, bound accounts and
// usage sources. Kept apart from the collection because reading a Codex config text needs toml++.
#include "engine/core/toml_cache.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/providers/codex.h"
#include "engine/services/usage_cache/usage_cache.h"
#include "engine/tools/codex_config/predicates.h"
#include "engine/tools/codex_config/toml_values.h"
#include "engine/tray/status.h"

namespace vevodaz::tray {
namespace {

// A provider without a category compares unequal, so it counts as not official.
bool is_official(const Provider& provider) { return provider.category == std::optional<std::string>("official"); }

// Checks the tool first, so a provider that has the shape of the official Codex one gets no
// special treatment under another tool.
bool is_codex_official(AppType app, const Provider& provider) {
  return app == AppType::Codex && proxy::providers::codex::is_codex_official_provider(provider);
}

// The text trimmed of ASCII white space, then of any leading and trailing quote characters.
std::string_view unquoted(std::string_view text) {
  const auto not_space = text.find_first_not_of(" \t\r\n\f\v");
  if (not_space == std::string_view::npos) return {};
  text = text.substr(not_space, text.find_last_not_of(" \t\r\n\f\v") - not_space + 1);
  // Strips any run of either quote character from both ends, matched or not: `'chat'` and `"chat"`
  // both give `chat`. Text of quotes alone gives an empty view, not a missing one.
  const auto first = text.find_first_not_of("\"'");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of("\"'") - first + 1);
}

// "wire_api" of a config text that is not TOML: the one line that sets it, when exactly one does.
std::optional<std::string> wire_api_line(std::string_view text) {
  std::optional<std::string> found;
  int count = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves past the line before any `continue` below, so the loop ends whatever the line holds. A
    // last line without a line break empties the text.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole key must match after trimming. A commented-out line has the key "# wire_api" and
    // is therefore passed over.
    if (trim_unicode_whitespace(line.substr(0, eq)) != "wire_api") continue;
    ++count;
    found = std::string(unquoted(line.substr(eq + 1)));
  }
  // Two lines could sit in different tables, and without a parsed document nothing tells which one
  // counts, so the answer is none, even if both hold the same value.
  if (count != 1) return std::nullopt;
  return found;
}

// Whether the provider's Codex-style config text names a Chat Completions or Anthropic wire API.
bool config_wire_api_needs_routing(const Provider& provider) {
  const auto* settings = provider.settings_config.if_object();
  const auto* config = settings ? settings->if_contains("config") : nullptr;
  if (config == nullptr || !config->is_string()) return false;
  const std::string_view text(config->get_string());
  std::optional<std::string> wire_api;
  // The line search is used only when parsing fails. A text that parses but does not set the key
  // for its active provider gives no wire API, and is not searched line by line.
  if (auto table = parse_toml_shared(text)) {
    wire_api = codex_config::active_provider_str(*table, "wire_api");
  } else {
    wire_api = wire_api_line(text);
  }
  return wire_api && (codex_config::is_chat_wire_api(*wire_api) || codex_config::is_anthropic_wire_api(*wire_api));
}

// The trimmed account id of a managed-account binding to `auth_provider`.
std::optional<std::string> bound_account(const Provider& provider, std::string_view auth_provider) {
  if (!provider.meta || !provider.meta->auth_binding) return std::nullopt;
  const AuthBinding& binding = *provider.meta->auth_binding;
  // Each mismatch from here on means no bound account: another source, another auth provider, a
  // missing id, or an id of white space alone. Callers can thus take any returned id as non-empty.
  if (binding.source != AuthBindingSource::ManagedAccount) return std::nullopt;
  if (binding.auth_provider != std::optional<std::string>(auth_provider) || !binding.account_id) return std::nullopt;
  const std::string_view id = trim_unicode_whitespace(*binding.account_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// The host of a website URL: after "://", before "#", "/" or "?", trimmed.
std::optional<std::string> website_host(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string_view text = trim_unicode_whitespace(*url);
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text = text.substr(scheme + 3);
  text = text.substr(0, text.find_first_of("#/?"));
  text = trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The first line of the notes, trimmed, shortened to 24 characters.
std::optional<std::string> notes_detail(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  std::string_view line = std::string_view(*notes).substr(0, notes->find('\n'));
  // A line shorter than the notes means a line break was found, so just the "\r" of a "\r\n" pair
  // is removed here.
  if (line.size() < notes->size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Looks at the first line alone: notes of " \nsecond" give no detail, and `provider_entry` goes
  // on to its next source.
  if (trim_unicode_whitespace(line).empty()) return std::nullopt;
  return truncate_chars(line, 24);
}

}  // namespace

bool provider_needs_routing(AppType app, const Provider& provider) {
  // Official providers leave before the metadata is read, so a chat format or a full URL on them
  // changes nothing.
  if (is_official(provider) || is_codex_official(app, provider)) return false;
  const auto& meta = provider.meta;
  const bool managed = meta && (meta->provider_type == std::optional<std::string>("xai_oauth") ||
                                meta->provider_type == std::optional<std::string>("codex_oauth") ||
                                meta->provider_type == std::optional<std::string>("github_copilot"));
  const bool forced = managed || (meta && meta->is_full_url == std::optional<bool>(true));
  std::optional<std::string_view> format;
  // An empty format is treated as absent; otherwise the Claude case below would take "" for a
  // foreign format and ask for routing. The view refers to the string inside `provider`.
  if (meta && meta->api_format && !meta->api_format->empty()) format = *meta->api_format;
  switch (app) {
    // Here any named format other than "anthropic" needs routing, while the Codex case below lists
    // the formats that do.
    case AppType::Claude: return forced || (format && *format != "anthropic");
    // Full URLs and formats have no say for this tool; the managed account types and its own proxy
    // mode decide.
    case AppType::ClaudeDesktop:
      return managed || (meta && meta->claude_desktop_mode == std::optional<ClaudeDesktopMode>(ClaudeDesktopMode::Proxy));
    // The config text is examined last, so it is parsed only when the metadata has not already
    // settled the answer.
    case AppType::Codex:
    case AppType::GrokBuild:
      return forced || format == std::optional<std::string_view>("anthropic") ||
             format == std::optional<std::string_view>("openai_chat") || config_wire_api_needs_routing(provider);
    default: return false;
  }
}

std::optional<std::string> claude_bound_account_id(AppType app, const Provider& provider) {
  if (app != AppType::Claude || !is_official(provider)) return std::nullopt;
  return bound_account(provider, "claude_official");
}

// Takes no tool, so a caller that cares about it must check the tool itself, as
// `tray_usage_source` does.
std::optional<std::string> managed_codex_account_id(const Provider& provider) {
  if (!proxy::providers::codex::is_codex_official_provider(provider)) return std::nullopt;
  return bound_account(provider, "codex_oauth");
}

// The order decides: bound accounts come first, then the subscription template, then the script. A
// script that exists but is switched off suppresses account usage as well, whereas a missing
// script does not.
UsageSource tray_usage_source(AppType app, const Provider& provider) {
  const UsageScript* script = provider.meta && provider.meta->usage_script ? &*provider.meta->usage_script : nullptr;
  const bool script_on = script != nullptr && script->enabled;
  const bool script_off = script != nullptr && !script->enabled;
  const std::optional<std::string> codex_account = managed_codex_account_id(provider);
  if (app == AppType::Codex && codex_account) {
    if (script_off) return NoUsage{};
    return CodexAccountUsage{*codex_account};
  }
  if (auto claude_account = claude_bound_account_id(app, provider)) {
    if (script_off) return NoUsage{};
    return ClaudeAccountUsage{std::move(*claude_account)};
  }
  const bool subscription_template =
      script_on && script->template_type == std::optional<std::string>("official_subscription");
  // `subscription_template` is true only with a script, which lives in the metadata, so reading
  // `provider.meta` on the next line needs no check of its own.
  if (!codex_account && subscription_template &&
      provider.meta->provider_type != std::optional<std::string>("xai_oauth")) {
    return SubscriptionUsage{};
  }
  // Ordinary providers use their script. An official one gets here with the subscription template
  // only if its type is "xai_oauth", and then uses the script too; with any other template it has
  // no usage.
  if (script_on) {
    if (!is_official(provider)) return ScriptUsage{};
    if (!codex_account && subscription_template) return ScriptUsage{};
    return NoUsage{};
  }
  return NoUsage{};
}

std::optional<QuotaView> cached_usage_view(const services::usage_cache::UsageCache* cache, const TrayTexts& texts,
                                           AppType app, std::string_view provider_id, const UsageSource& source) {
  // Without a cache there is nothing to show. Otherwise the source selects the lookup: by account
  // id, by tool, or by tool and provider id for scripts. `NoUsage` matches none of them and falls
  // to the end.
  if (cache == nullptr) return std::nullopt;
  if (const auto* codex = std::get_if<CodexAccountUsage>(&source)) return cache->with_codex_oauth(codex->account_id, texts);
  if (const auto* claude = std::get_if<ClaudeAccountUsage>(&source)) {
    return cache->with_claude_account(claude->account_id, texts);
  }
  if (std::holds_alternative<SubscriptionUsage>(source)) return cache->with_subscription(app, texts);
  if (std::holds_alternative<ScriptUsage>(source)) return cache->with_script(app, provider_id, texts);
  return std::nullopt;
}

ProviderEntry provider_entry(AppType app, const Provider& provider,
                             const std::map<std::string, std::string>& account_labels) {
  ProviderEntry entry{.id = provider.id, .name = provider.name};
  // The first source with a result wins: notes, then the label of the bound account, then the
  // website host. An account missing from `account_labels` leaves the detail empty, so the website
  // still gets its turn.
  entry.detail = notes_detail(provider.notes);
  if (!entry.detail) {
    if (auto account = claude_bound_account_id(app, provider)) {
      if (const auto it = account_labels.find(*account); it != account_labels.end()) entry.detail = it->second;
    }
  }
  if (!entry.detail) entry.detail = website_host(provider.website_url);
  entry.needs_routing = provider_needs_routing(app, provider);
  // The official Codex provider under Codex counts as official even without the "official"
  // category, and is the one kind of official provider that is not blocked.
  const bool codex_official = is_codex_official(app, provider);
  entry.official = is_official(provider) || codex_official;
  entry.blocked_official = is_official(provider) && !codex_official;
  return entry;
}

}  // namespace vevodaz::tray
