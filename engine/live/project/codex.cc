/*
 * Reduces a provider's stored settings to what the live config needs: copied model and tuning keys
 * plus one provider route. The config text is parsed first, then the keys are collected, and only
 * a provider that is not official goes on to route selection. Selection finds or builds a provider
 * table, finishing settles its credential, and a last check decides whether the user's own table
 * can stand unchanged. Helpers pass tables by value, so the parsed document is never modified.
 * Separate functions build the engine's own provider tables and recognise its catalog file.
 */
#include "engine/live/project/codex.h"

#include <algorithm>
#include <locale>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/proxy_placeholder.h"
#include "engine/core/unicode_text.h"
#include "engine/tools/grok_config.h"

namespace vevodaz::live::project {
namespace {

namespace json = boost::json;
using formats::tomldoc::Document;
using formats::tomldoc::Item;
using formats::tomldoc::Path;

constexpr std::string_view kCustomId = "custom";
constexpr std::string_view kModelKeys[] = {"model", "review_model", "model_reasoning_effort",
                                           "plan_mode_reasoning_effort"};
constexpr std::string_view kTuningKeys[] = {"web_search", "model_context_window", "model_auto_compact_token_limit",
                                            "model_supports_reasoning_summaries", "model_verbosity"};

AppError invalid_config(std::string_view message) {
  return AppError::localized("provider.codex.config.invalid", fmt::format("供应商的 Codex config.toml 无法解析：{}", message),
                             fmt::format("The provider's Codex config.toml cannot be parsed: {}", message));
}

AppError missing_config() {
  return AppError::localized("provider.codex.config.missing", "Codex 第三方供应商缺少 config.toml 配置，无法写入 bearer token",
                             "Codex third-party provider is missing config.toml, cannot write bearer token");
}

AppError no_table_for(std::string_view id) {
  return AppError::localized(
      "provider.codex.config.no_custom_provider",
      fmt::format("Codex 配置选择了 model_provider = \"{}\"，但没有对应的 [model_providers.{}] 表", id, id),
      fmt::format("The Codex config selects model_provider = \"{}\" but has no [model_providers.{}] table", id, id));
}

// Shares its error code with no_table_for, so only the message text tells the two cases apart.
AppError key_needs_custom_table() {
  return AppError::localized(
      "provider.codex.config.no_custom_provider",
      "Codex 第三方配置必须包含自定义 model_providers 条目以承载 API 密钥（Codex 不识别顶层 experimental_bearer_token）",
      "A Codex third-party config must define a custom model_providers entry to carry the API key (Codex ignores a "
      "top-level experimental_bearer_token)");
}

AppError official_auth_fallback() {
  return AppError::localized(
      "provider.codex.config.official_auth_fallback",
      "该 Codex 配置没有可用的 API 密钥，而 requires_openai_auth = true（或顶层 openai_base_url）会让 Codex 回退使用 "
      "auth.json 里的登录凭据访问第三方地址。请为供应商填写 API 密钥，或移除该回退指令",
      "This Codex config has no usable API key, and requires_openai_auth = true (or a top-level openai_base_url) would "
      "make Codex fall back to whatever login auth.json holds for a third-party route. Add an API key to the provider "
      "or remove the fallback directive");
}

// A string item's text trimmed, when it is not blank.
std::optional<std::string> non_blank(const Item* item) {
  // Missing, non-string and blank items all give nullopt, which lets callers fall through to their
  // next source.
  const std::string* s = item ? item->as_string() : nullptr;
  if (!s) return std::nullopt;
  const std::string_view text = trim_unicode_whitespace(*s);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The last component of a path text as a file name, the way a path library splits it: empty
// segments and "." are skipped; a last ".." or nothing at all has no file name.
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The bound includes path.size() so that the text after the last slash is visited, even when
  // empty. "a/b/" yields "a", "b" and "", and "b" stays the last name; start then passes the size
  // and ends the loop. Only "/" separates, so a path with backslashes is one segment.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") last = segment;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

bool names_our_catalog(const Item* item) {
  const std::string* s = item ? item->as_string() : nullptr;
  if (!s) return false;
  const auto name = file_name(*s);
  return name && *name == kCodexModelCatalogFileName;
}

bool is_true(const Item* item) {
  const auto b = item ? item->as_bool() : std::nullopt;
  return b && *b;
}

Item new_custom_table(std::string url) {
  Item table = Item::table();
  table.set("name", Item::string("Custom"));
  table.set("base_url", Item::string(std::move(url)));
  table.set("wire_api", Item::string("responses"));
  return table;
}

// Names the table, decides its credential form and removes what that form makes wrong.
Result<ProviderRoute> finish(Item table, std::string_view default_name, const Document& doc, const CodexRow& row) {
  // The name is filled in before the table is compared with the written one, so a table that
  // lacked a name never counts as unchanged.
  if (!non_blank(table.get("name"))) table.set("name", Item::string(std::string(default_name)));
  const auto key = codex::row_key(doc, &table, row.settings);
  const bool needs_openai_auth = is_true(table.get("requires_openai_auth"));
  const bool header = codex::declares_authorization_header(table.get("http_headers")) ||
                      codex::declares_authorization_header(table.get("env_http_headers"));
  CustomAuth auth;
  // The order of these branches is the rule. "env_key" wins over everything, so a key in the row
  // is not written into such a table, and its "requires_openai_auth" stays as it was.
  if (table.contains("env_key")) {
    auth = CustomAuth::EnvKey;
  } else if (table.contains("auth") || table.contains("aws")) {
    auth = CustomAuth::TableAuth;
    table.remove("requires_openai_auth");
  } else if (!needs_openai_auth && header) {
    // A header counts as the credential here only while "requires_openai_auth" is not true. With
    // the flag set, the key is tried next, and a missing key leads to the refusal below unless the
    // credentials are managed.
    auth = CustomAuth::TableAuth;
    table.remove("requires_openai_auth");
  } else if (key) {
    // Overwrites a token already in the table. row_key prefers the row's auth value, so that one
    // replaces the table's, and a token taken from the table itself comes back trimmed.
    table.set("experimental_bearer_token", Item::string(*key));
    auth = CustomAuth::BearerToken;
  } else if (!row.managed_auth &&
             (needs_openai_auth || (doc.root().contains("openai_base_url") && !doc.root().contains("model_providers")))) {
    // Without a key, either directive would send the stored sign-in to a third-party address.
    // Managed accounts skip this refusal and have the flag removed in the branches that follow.
    return std::unexpected(official_auth_fallback());
  } else if (table.contains("query_params") || header) {
    // "query_params" is tested after the key because both can apply: a table with parameters and a
    // key becomes BearerToken. A header reaches this point only for a managed account whose table
    // sets the flag.
    auth = CustomAuth::TableAuth;
    table.remove("requires_openai_auth");
  } else {
    auth = CustomAuth::NoAuth;
    table.remove("requires_openai_auth");
  }
  return ProviderRoute{ProviderRoute::Custom{std::move(table), auth, std::nullopt}};
}

// Marks a finished route as the user's own table when the table needs nothing of the finish: the
// finished table means exactly what the config writes (so no key was added and no name given) and
// the config leaves "requires_openai_auth" out (the writer would decide it otherwise).
void keep_own_table(ProviderRoute& route, const std::string& id, const Item& providers) {
  auto* custom = std::get_if<ProviderRoute::Custom>(&route.value);
  const Item* written = providers.get(id);
  if (custom == nullptr || written == nullptr || !written->is_table_like()) return;
  // The flag needs its own test because finish leaves it in place for EnvKey and BearerToken,
  // where the data would still compare equal.
  if (written->contains("requires_openai_auth") || !formats::tomldoc::same_data(*written, custom->table)) return;
  // Copies the written table and not the finished one, whose entries to_table has sorted.
  OwnTable own{id, *written, std::nullopt};
  if (const Item* theirs = providers.get(std::string(kCustomId)); theirs && theirs->is_table_like()) {
    const Item* token = theirs->get("experimental_bearer_token");
    // A "custom" table holding the proxy placeholder is the engine's own route, so it must not be
    // carried along as the user's.
    if (!(token && token->as_string() && is_proxy_placeholder(*token->as_string()))) own.custom = *theirs;
  }
  custom->own = std::move(own);
}

Result<ProviderRoute> select_route(const Document& doc, const CodexRow& row) {
  const Item& root = doc.root();
  const Item* providers = root.get("model_providers");
  // A "model_providers" that is not a table is treated as absent, so each lookup through entry
  // finds nothing.
  if (providers && !providers->is_table_like()) providers = nullptr;
  const auto id = non_blank(root.get("model_provider"));
  const auto entry = [&](std::string_view name) { return codex::to_table(providers ? providers->get(name) : nullptr); };

  bool explicit_openai = false;
  if (id) {
    // A table the user defined under one of these ids takes precedence over the built-in provider
    // and becomes a custom route.
    if (*id == "openai" || *id == "ollama" || *id == "lmstudio") {
      if (auto table = entry(*id)) {
        table->set("wire_api", Item::string("responses"));
        return finish(std::move(*table), "Custom", doc, row);
      }
      // "ollama" and "lmstudio" end here, while "openai" goes on, since a top-level
      // "openai_base_url" may still give it an address.
      if (*id != "openai") return ProviderRoute{ProviderRoute::BuiltIn{*id, std::nullopt}};
      explicit_openai = true;
    } else if (*id == "amazon-bedrock" || *id == "amazon-bedrock-runtime") {
      // These ids bypass finish: their table is optional and passes through with no credential
      // decision.
      return ProviderRoute{ProviderRoute::BuiltIn{*id, entry(*id)}};
    } else {
      auto table = entry(*id);
      if (!table) return std::unexpected(no_table_for(*id));
      VZ_TRY(ProviderRoute route, finish(*table, *id, doc, row));
      // providers cannot be null here, because entry has just found a table in it.
      if (*id != kCustomId) keep_own_table(route, *id, *providers);
      return route;
    }
  }
  // Comes before the explicit "openai" check, so that id together with an "openai_base_url" yields
  // a custom table and not an error.
  if (auto url = non_blank(root.get("openai_base_url"))) {
    return finish(new_custom_table(std::move(*url)), "Custom", doc, row);
  }
  if (explicit_openai) {
    // Both outcomes are errors: a key has no table to carry it, and without a key only the stored
    // sign-in would remain.
    if (codex::row_key(doc, nullptr, row.settings)) return std::unexpected(key_needs_custom_table());
    return std::unexpected(official_auth_fallback());
  }
  // Reached only when no provider id is set; with model_provider = "openai" a plain "base_url" is
  // not consulted.
  if (auto url = non_blank(root.get("base_url"))) {
    return finish(new_custom_table(std::move(*url)), "Custom", doc, row);
  }
  return ProviderRoute{ProviderRoute::NoProvider{}};
}

}  // namespace

namespace codex {

std::optional<Item> foreign_catalog(const Document& doc) {
  const Item* item = doc.root().get("model_catalog_json");
  if (!item || !item->as_string() || names_our_catalog(item)) return std::nullopt;
  return *item;
}

std::optional<std::string> row_key(const Document& doc, const Item* table, const json::value& settings) {
  const json::object* o = settings.if_object();
  const json::value* auth = o ? o->if_contains("auth") : nullptr;
  const json::value* key = auth && auth->is_object() ? auth->get_object().if_contains("OPENAI_API_KEY") : nullptr;
  // A value that is blank or not a string does not end the search: with OPENAI_API_KEY = "  " and
  // a table token " k ", the result is "k".
  if (key && key->is_string()) {
    const std::string_view text = trim_unicode_whitespace(std::string_view(key->get_string()));
    if (!text.empty()) return std::string(text);
  }
  if (table) {
    if (auto own = non_blank(table->get("experimental_bearer_token"))) return own;
  }
  return non_blank(doc.root().get("experimental_bearer_token"));
}

std::optional<Item> to_table(const Item* item) {
  if (!item || !item->is_table_like()) return std::nullopt;
  std::vector<std::string> keys = item->keys();
  // Sorting makes the result independent of the order in which the config lists its entries.
  std::sort(keys.begin(), keys.end());
  Item out = Item::table();
  for (const auto& key : keys) out.set(key, *item->get(key));
  return out;
}

bool declares_authorization_header(const Item* item) {
  if (!item || !item->is_table_like()) return false;
  for (const auto& key : item->keys()) {
    // The classic locale keeps the comparison the same whatever global locale the process has set.
    if (boost::algorithm::iequals(key, "authorization", std::locale::classic())) return true;
  }
  return false;
}

}  // namespace codex

Result<CodexProjection> CodexProjection::of(const CodexRow& row) {
  const json::object* settings = row.settings.if_object();
  if (!settings) return std::unexpected(AppError::config("Codex 供应商配置必须是 JSON 对象"));
  // Only presence is required: an "auth" of null passes, and row_key then finds no key in it.
  if (!settings->contains("auth")) return std::unexpected(AppError::config("Codex 供应商配置缺少 'auth' 字段"));
  const json::value* config = settings->if_contains("config");
  // A missing or non-string "config" is read as empty text, which parses to an empty document and
  // is no error in itself.
  const std::string_view text = config && config->is_string() ? std::string_view(config->get_string()) : "";
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(invalid_config(grok_config::parse_error_text(doc.error())));
  const Item& root = doc->root();

  CodexProjection out;
  for (std::string_view key : kModelKeys) {
    const Item* v = root.get(key);
    if (v && v->is_value()) out.model_keys.emplace_back(std::string(key), *v);
  }
  if (auto catalog = codex::foreign_catalog(*doc)) out.model_keys.emplace_back("model_catalog_json", std::move(*catalog));
  for (const Path& path : {Path{"agents", "default_subagent_model"}, Path{"agents", "default_subagent_reasoning_effort"},
                           Path{"memories", "extract_model"}, Path{"memories", "consolidation_model"}}) {
    const Item* parent = root.get(path[0]);
    // Inline tables count as parents too, so agents = { default_subagent_model = "m" } is picked
    // up like an [agents] section.
    const Item* v = parent && parent->is_table_like() ? parent->get(path[1]) : nullptr;
    if (v && v->is_value()) out.nested_keys.emplace_back(path, *v);
  }
  for (std::string_view key : kTuningKeys) {
    const Item* v = root.get(key);
    if (v && v->is_value()) out.tuning_keys.emplace_back(std::string(key), *v);
  }

  // Returning before route selection means an official provider never gets the missing-table or
  // credential errors, though its text has already had to parse.
  if (row.official) {
    out.route.value = ProviderRoute::Official{};
    return out;
  }
  // Text holding nothing but comments also has size 0. With a key there is no table to put it in,
  // hence the error; without one, selection ends in NoProvider.
  if (root.size() == 0 && codex::row_key(*doc, nullptr, row.settings)) return std::unexpected(missing_config());
  VZ_TRY(out.route, select_route(*doc, row));
  return out;
}

std::string CodexProjection::catalog_input_text() const {
  Item root = Item::table();
  for (const auto& [key, value] : model_keys) root.set(key, value);
  for (const auto& [key, value] : tuning_keys) root.set(key, value);
  // Uses the finished table under "custom" even when the route also holds the user's own table, so
  // the reader of this text sees one layout for both.
  if (const auto* custom = std::get_if<ProviderRoute::Custom>(&route.value)) {
    root.set("model_provider", Item::string("custom"));
    Item providers = Item::table(Item::Origin::kImplicit);
    providers.set("custom", custom->table);
    root.set("model_providers", std::move(providers));
  }
  auto doc = Document::from_table(root);
  // from_table fails only for data TOML cannot hold, which items read from TOML never are.
  return doc ? doc->render() : std::string();
}

Item proxy_route_table(std::string_view name, std::string_view base_url, bool requires_openai_auth) {
  Item table = Item::table();
  table.set("name", Item::string(std::string(name)));
  table.set("base_url", Item::string(std::string(base_url)));
  table.set("wire_api", Item::string("responses"));
  // The placeholder is also what keep_own_table looks for when it leaves this route out of the
  // user's tables.
  table.set("experimental_bearer_token", Item::string(std::string(kProxyPlaceholderKey)));
  // When not asked for, the key is left out entirely and not written as false.
  if (requires_openai_auth) table.set("requires_openai_auth", Item::boolean(true));
  return table;
}

Item official_mirror_table(const std::optional<std::string>& base_url, bool supports_websockets) {
  Item table = Item::table();
  table.set("name", Item::string("OpenAI"));
  table.set("requires_openai_auth", Item::boolean(true));
  table.set("supports_websockets", Item::boolean(supports_websockets));
  table.set("wire_api", Item::string("responses"));
  if (base_url) {
    std::string_view url = *base_url;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    table.set("base_url", Item::string(std::string(url)));
  }
  return table;
}

bool live_catalog_is_ours(std::string_view config_text) {
  auto doc = Document::parse(config_text);
  return doc && names_our_catalog(doc->root().get("model_catalog_json"));
}

}  // namespace vevodaz::live::project
