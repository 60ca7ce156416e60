// The plan of a Codex write: what each of Codex's files is to hold, and the contract key.
#include "engine/services/provider/codex/direct.h"

#include <algorithm>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "engine/core/app_state.h"
#include "engine/core/config_json.h"
#include "engine/core/log.h"
#include "engine/core/provider_kind.h"
#include "engine/core/unicode_text.h"
#include "engine/database/database.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/mode/contract.h"
#include "engine/proxy/providers/codex.h"
#include "engine/services/provider/live.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/proxy/proxy_origin.h"
#include "engine/settings/accessors.h"
#include "engine/settings/store.h"
#include "engine/tools/codex_config/catalog_plan.h"
#include "engine/tools/codex_config/catalog_stack.h"
#include "engine/tools/codex_config/login.h"
#include "engine/tools/codex_config/predicates.h"
#include "engine/tools/modules.h"

namespace vevodaz::services::provider::codex_direct {

namespace json = boost::json;
using formats::tomldoc::Item;
using formats::tomldoc::Path;
using live::project::CodexProjection;
using live::project::CustomAuth;
using live::project::RouteWrite;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("vevodaz_lib::services::provider::codex_direct");
  return l;
}

constexpr std::uint16_t kDefaultProxyPort = 15721;
constexpr std::string_view kCustomId = "custom";

const json::value* member(const json::value& value, std::string_view key) {
  const auto* obj = value.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

std::optional<std::string> trimmed_text(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(value->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> trimmed_item_text(const Item* item, bool allow_empty) {
  const std::string* s = item ? item->as_string() : nullptr;
  if (s == nullptr) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(*s);
  if (t.empty() && !allow_empty) return std::nullopt;
  return std::string(t);
}

// The route's own catalog input: its settings, projected text and tool profile.
codex_config::CodexCatalogToolProfile profile_of(const Provider& p) {
  return ::vevodaz::proxy::providers::codex::resolve_codex_catalog_tool_profile(p);
}

bool has_model_key(const std::vector<KeyValue>& keys, std::string_view key) {
  return std::any_of(keys.begin(), keys.end(), [&](const KeyValue& kv) { return kv.first == key; });
}

void remove_keys(std::vector<KeyValue>& keys, std::string_view key) {
  std::erase_if(keys, [&](const KeyValue& kv) { return kv.first == key; });
}

// [[key, value text], ...] sorted by key, then by text.
json::array sorted_pairs(const std::vector<KeyValue>& keys) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(keys.size());
  for (const auto& [k, v] : keys) pairs.emplace_back(k, formats::tomldoc::value_text(v));
  std::sort(pairs.begin(), pairs.end());
  json::array out;
  for (auto& [k, t] : pairs) out.push_back(json::array{json::string(k), json::string(t)});
  return out;
}

std::string joined(const Path& path) {
  std::string out;
  for (const auto& part : path) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

// The proxy table of a route to a provider that is not official, with the route table's retry and
// compaction settings carried over (the proxy forwards under them).
Item proxy_table_for(const CodexProjection& route_projection, std::string_view base_url) {
  Item t = live::project::proxy_route_table(kCustomId, base_url, false);
  const auto* custom = std::get_if<live::project::ProviderRoute::Custom>(&route_projection.route.value);
  if (custom == nullptr) return t;
  const Item& table = custom->table;
  if (const Item* name = table.get("name"); name && name->as_string() && *name->as_string() == "OpenAI") {
    t.set("name", *name);
  }
  if (const Item* caps = table.get("capabilities"); caps && caps->is_table_like()) {
    if (const Item* rc = caps->get("remote_compaction")) {
      Item copy = Item::table();
      copy.set("remote_compaction", *rc);
      t.set("capabilities", std::move(copy));
    }
  }
  for (std::string_view key : {"request_max_retries", "stream_max_retries", "stream_idle_timeout_ms"}) {
    if (const Item* v = table.get(key)) t.set(std::string(key), *v);
  }
  return t;
}

// Whether the route table keeps settings the proxy table must carry (and so stays a table).
bool route_table_has_tuning(const CodexProjection& route_projection) {
  const auto* custom = std::get_if<live::project::ProviderRoute::Custom>(&route_projection.route.value);
  if (custom == nullptr) return false;
  const Item& table = custom->table;
  for (std::string_view key : {"request_max_retries", "stream_max_retries", "stream_idle_timeout_ms"}) {
    if (table.get(key)) return true;
  }
  const Item* caps = table.get("capabilities");
  return caps && caps->is_table_like() && caps->get("remote_compaction");
}

// The value a contract entry's text holds, when it is one TOML value.
std::optional<Item> parse_value_text(std::string_view text) {
  auto doc = formats::tomldoc::Document::parse(fmt::format("v = {}\n", text));
  if (!doc) return std::nullopt;
  const auto& keys = doc->root().keys();
  if (keys.size() != 1 || keys.front() != "v") return std::nullopt;
  const Item* v = doc->get({"v"});
  if (v == nullptr || !v->is_value()) return std::nullopt;
  return *v;
}

// The stack catalog's subagent keys for the configured subagent model, when the catalog offers it.
void add_subagent_keys(const json::value& catalog, std::vector<std::pair<Path, Item>>& nested) {
  auto [model, effort] = settings::codex_stack_subagent();
  if (!model) return;
  const json::value* models = member(catalog, "models");
  if (models == nullptr || !models->is_array()) return;
  const json::value* row = nullptr;
  for (const auto& m : models->get_array()) {
    const json::value* slug = member(m, "slug");
    if (slug && slug->is_string() && slug->get_string() == *model) {
      row = &m;
      break;
    }
  }
  if (row == nullptr) return;
  const json::value* mav = member(*row, "multi_agent_version");
  if (mav && mav->is_string() && mav->get_string() == "disabled") return;
  nested.emplace_back(Path{"agents", "default_subagent_model"}, Item::string(*model));
  if (!effort) return;
  const json::value* levels = member(*row, "supported_reasoning_levels");
  if (levels == nullptr || !levels->is_array()) return;
  for (const auto& level : levels->get_array()) {
    const json::value* e = member(level, "effort");
    if (e && e->is_string() && e->get_string() == *effort) {
      nested.emplace_back(Path{"agents", "default_subagent_reasoning_effort"}, Item::string(*effort));
      return;
    }
  }
}

// Runs a managed-login step of the sign-in manager for the duration of the call. The live module's
// steps find the manager in an engine state's module table; this one holds only the manager.
AppState state_for(CodexOAuthManager& manager) {
  AppState state;
  auto table = std::make_shared<tools::Modules>();
  // Borrowed for the synchronous call: the steps join their threads before returning.
  table->codex_oauth = std::shared_ptr<CodexOAuthManager>(std::shared_ptr<void>(), &manager);
  state.modules = std::move(table);
  return state;
}

}  // namespace

// ---- targets ----

WriteTarget WriteTarget::direct(const Provider* provider) {
  Direct d;
  if (provider) d.provider = *provider;
  return WriteTarget{std::move(d)};
}

WriteTarget WriteTarget::route(Provider route, std::string base_url, std::vector<mode::stack::Member> members) {
  return WriteTarget{Route{std::move(route), std::move(base_url), std::move(members)}};
}

const Provider* WriteTarget::provider() const {
  if (const auto* r = std::get_if<Route>(&value)) return &r->route;
  const auto& d = std::get<Direct>(value);
  return d.provider ? &*d.provider : nullptr;
}

Outgoing Outgoing::of(const Provider* provider) {
  if (provider == nullptr) return Outgoing{Absent{}};
  return Outgoing{Current{*provider}};
}

Outgoing Outgoing::recorded(std::optional<Provider> provider, mode::Contract contract) {
  return Outgoing{Recorded{std::move(provider), std::move(contract)}};
}

const Provider* Outgoing::provider() const {
  if (const auto* c = std::get_if<Current>(&value)) return &c->provider;
  if (const auto* r = std::get_if<Recorded>(&value)) return r->provider ? &*r->provider : nullptr;
  return nullptr;
}

// ---- predicates ----

bool is_official(const Provider& provider) {
  return (provider.category && *provider.category == "official") ||
         ::vevodaz::proxy::providers::codex::is_codex_official_provider(provider);
}

namespace {

// Whether the route of a provider's projection leaves its stored auth to be what "auth.json"
// holds: every route but a custom table that carries the stored "OPENAI_API_KEY" as its bearer
// token (a table that takes its key from auth takes the stored key first).
bool route_leaves_auth_to_the_login_file(const live::project::ProviderRoute& route, const json::value& auth) {
  const auto* custom = std::get_if<live::project::ProviderRoute::Custom>(&route.value);
  if (custom == nullptr || custom->auth != CustomAuth::BearerToken) return true;
  return !trimmed_text(member(auth, "OPENAI_API_KEY"));
}

}  // namespace

bool signs_in_with_login_file(const Provider& provider) {
  const json::value* auth = member(provider.settings_config, "auth");
  if (auth == nullptr || !codex_config::codex_auth_has_login_material(*auth)) return false;
  auto p = CodexProjection::of(live::project::CodexRow{provider.settings_config, false, false});
  return p && route_leaves_auth_to_the_login_file(p->route, *auth);
}

bool needs_official_rows(const Provider& provider, bool wanted) { return wanted && is_official(provider); }

Result<CodexProjection> projection(const Provider& provider) {
  const bool account_sign_in = provider.is_xai_oauth() || ProviderKind::of(provider) == ProviderKind::GithubCopilot;
  return CodexProjection::of(live::project::CodexRow{provider.settings_config, is_official(provider), account_sign_in});
}

bool route_owns_catalog(const Provider& provider) {
  auto p = projection(provider);
  return p && has_model_key(p->model_keys, "model_catalog_json");
}

Result<void> check_stack_member(const Provider& provider) {
  auto p = projection(provider);
  if (p) return {};
  return std::unexpected(AppError::message(
      fmt::format("「{0}」的配置有问题，不能加入聚合 (The configuration of \"{0}\" is invalid, so it cannot join the "
                  "aggregation): {1}",
                  provider.name, p.error().to_string())));
}

json::value row_auth(const Provider& provider) {
  if (const json::value* auth = member(provider.settings_config, "auth")) return *auth;
  return json::object();
}

std::string table_text(const Item& table) {
  Item copy = table;
  copy.remove("requires_openai_auth");
  formats::tomldoc::Document doc;
  if (auto r = doc.set({"t"}, std::move(copy)); !r) {
    // A table read from a document always fits back into one; should it not, the text stays
    // stable (empty) rather than failing the plan.
    return {};
  }
  return doc.render();
}

std::vector<KeyValue> exclusive_of(const Provider& provider, const CodexProjection& projection) {
  std::vector<KeyValue> out = projection.tuning_keys;
  if (codex_config::codex_disables_web_search(provider.settings_config, projection.catalog_input_text(),
                                              profile_of(provider))) {
    remove_keys(out, "web_search");
    out.emplace_back("web_search", Item::string("disabled"));
  }
  return out;
}

std::vector<KeyValue> outgoing_exclusive(const Outgoing& outgoing) {
  if (const auto* c = std::get_if<Outgoing::Current>(&outgoing.value)) {
    auto p = projection(c->provider);
    if (!p) {
      logger()->warn("无法投影 Codex 供应商 {} 的独有字段，切走时不清理它们: {}", c->provider.id, p.error().to_string());
      return {};
    }
    return exclusive_of(c->provider, *p);
  }
  if (const auto* r = std::get_if<Outgoing::Recorded>(&outgoing.value)) {
    std::vector<KeyValue> out;
    for (const auto& entry : r->contract.exclusive) {
      if (!entry.value().is_string()) continue;
      if (auto v = parse_value_text(entry.value().get_string())) out.emplace_back(std::string(entry.key()), *v);
    }
    return out;
  }
  return {};
}

std::string configured_proxy_base_url(database::Database& db) {
  auto [host, port] = db.get_proxy_client_endpoint_sync();
  if (port == 0) port = kDefaultProxyPort;
  return proxy::proxy_origin(host, port) + "/v1";
}

bool is_proxy_base_url(std::string_view url, std::string_view host, std::uint16_t port) {
  return codex_config::is_proxy_base_url(url, host, port);
}

bool routes_official_to_proxy(database::Database& db, std::string_view config_text) {
  auto [host, port] = db.get_proxy_client_endpoint_sync();
  return codex_config::codex_config_routes_official_to_proxy(config_text, host, port);
}

// ---- row facts, prepare, plan ----

Result<RowFacts> row_facts(database::Database& db) {
  VZ_TRY(auto rows, db.load_providers(AppType::Codex, false));
  auto readable = std::move(rows).into_readable("Codex 写入前收集各行的凭据");
  RowFacts facts;
  for (const auto& [id, p] : readable) {
    const json::value* auth = member(p.settings_config, "auth");
    if (is_official(p)) {
      if (ProviderService::managed_codex_oauth_account_id(p)) continue;
      if (auth && codex_config::codex_auth_has_credential_login_material(*auth)) facts.official_logins.push_back(*auth);
      continue;
    }
    // A row whose stored auth is the user's "auth.json" (Codex's own OpenAI provider signs in with
    // it; a provider of their own leaves it to Codex's login): its key is a login the user made
    // there, not a key the engine put into the file.
    if (auth && !signs_in_with_login_file(p)) {
      if (auto key = trimmed_text(member(*auth, "OPENAI_API_KEY"))) facts.provider_keys.push_back(*key);
    }
    const json::value* config = member(p.settings_config, "config");
    if (config == nullptr || !config->is_string()) continue;
    auto doc = formats::tomldoc::Document::parse(config->get_string());
    if (!doc) continue;
    if (auto selected = trimmed_item_text(doc->get({"model_provider"}), false); selected && *selected != kCustomId) {
      if (auto url = trimmed_item_text(doc->get({"model_providers", *selected, "base_url"}), true)) {
        facts.known_tables.push_back({*selected, *url});
      }
    }
    if (auto url = trimmed_item_text(doc->get({"openai_base_url"}), false)) {
      facts.known_tables.push_back({"vevodaz", *url});
    }
  }
  return facts;
}

Result<Prepared> prepare(CodexOAuthManager& manager, const Outgoing& outgoing, const WriteTarget& target) {
  Prepared prepared;
  std::optional<AppState> state;
  const Provider* p = target.provider();
  if (p && is_official(*p)) {
    if (auto id = ProviderService::managed_codex_oauth_account_id(*p)) {
      state = state_for(manager);
      VZ_TRY(json::value live_auth, live::get_codex_managed_oauth_live_auth_value(*state, *id));
      prepared.managed = Prepared::Managed{*id, std::move(live_auth)};
    }
  }
  if (const Provider* q = outgoing.provider()) {
    auto old = ProviderService::managed_codex_oauth_account_id(*q);
    if (old && (!prepared.managed || prepared.managed->account_id != *old)) {
      if (!state) state = state_for(manager);
      VZ_TRY(auto guard, live::prepare_codex_managed_oauth_live_auth_switch_away(*state, *old));
      SwitchAway away;
      switch (guard.kind) {
        case CodexLiveAuthSwitchGuard::Kind::NoLiveAuth: away.kind = SwitchAway::Kind::NoCheck; break;
        case CodexLiveAuthSwitchGuard::Kind::AccountAbsent: away.kind = SwitchAway::Kind::AccountRemoved; break;
        case CodexLiveAuthSwitchGuard::Kind::ExpectRefreshToken:
          away.kind = SwitchAway::Kind::ExpectRefreshToken;
          away.refresh_token = guard.refresh_token;
          break;
      }
      prepared.switch_away = Prepared::Away{*old, std::move(away)};
    }
  }
  return prepared;
}

Result<Planned> plan(database::Database& db, const Outgoing& outgoing, const WriteTarget& target,
                     const Prepared& prepared) {
  // 1. What the stored rows bring.
  VZ_TRY(RowFacts facts, row_facts(db));

  // 2. The target's projection.
  const Provider* p = target.provider();
  std::optional<CodexProjection> proj;
  std::vector<KeyValue> top;
  std::vector<std::pair<Path, Item>> nested;
  std::vector<KeyValue> exclusive;
  if (p) {
    VZ_TRY(CodexProjection made, projection(*p));
    proj = std::move(made);
    top = proj->model_keys;
    nested = proj->nested_keys;
    exclusive = exclusive_of(*p, *proj);
  }

  const bool without_login = settings::codex_proxy_without_official_login();
  const bool unify = settings::unify_codex_session_history();

  // 3. Route and auth.
  Planned planned;
  planned.auth.value = codex_login::AuthWrite::LeaveAlone{};
  RouteWrite route{RouteWrite::NoProvider{}};
  const auto official_or_managed = [&](const Provider& of) -> codex_login::AuthWrite {
    if (prepared.managed) return {codex_login::AuthWrite::Managed{prepared.managed->auth}};
    return {codex_login::AuthWrite::Official{row_auth(of)}};
  };
  const auto* route_target = std::get_if<WriteTarget::Route>(&target.value);
  if (route_target) {
    const std::string& base_url = route_target->base_url;
    if (is_official(route_target->route)) {
      planned.auth = official_or_managed(route_target->route);
      if (without_login) {
        route.value = RouteWrite::Custom{live::project::proxy_route_table(kCustomId, base_url, false), CustomAuth::NoAuth,
                                         std::nullopt};
      } else {
        route.value = RouteWrite::OfficialViaProxy{base_url, unify};
      }
    } else {
      Item t = proxy_table_for(*proj, base_url);
      route.value = RouteWrite::Custom{std::move(t), CustomAuth::BearerToken, std::nullopt};
      if (!without_login) planned.table_auth = CustomAuth::BearerToken;
      if (!without_login && !unify && !route_table_has_tuning(*proj)) planned.openai_route = base_url;
    }
  } else if (p) {
    if (prepared.managed || is_official(*p)) {
      planned.auth = official_or_managed(*p);
    } else {
      codex_login::AuthWrite::NonOfficial non_official;
      if (json::value auth = row_auth(*p);
          codex_config::codex_auth_has_login_material(auth) && route_leaves_auth_to_the_login_file(proj->route, auth)) {
        non_official.login = std::move(auth);
      }
      planned.auth.value = std::move(non_official);
    }
    const bool official_route = std::holds_alternative<live::project::ProviderRoute::Official>(proj->route.value);
    route = live::project::choose_direct_route(proj->route, unify,
                                               official_route && !unify ? configured_proxy_base_url(db) : std::string());
    if (const auto* custom = std::get_if<live::project::ProviderRoute::Custom>(&proj->route.value)) {
      planned.table_auth = custom->auth;
    }
  }

  // 4. The stack catalog.
  std::optional<json::value> catalog;
  if (route_target && !route_target->members.empty()) {
    std::erase_if(nested, [](const auto& kv) { return !kv.first.empty() && kv.first.front() == "agents"; });
    const Provider& r = route_target->route;
    std::optional<codex_config::CodexStackRoute> route_rows;
    if (has_model_key(top, "model_catalog_json")) {
      logger()->warn("Codex 路由供应商 {}: 使用自己的模型目录文件，Stack 模型不发布", r.id);
    } else if (is_official(r)) {
      if (prepared.native_rows) {
        if (!prepared.native_rows->rows) {
          logger()->warn("读取不到 Codex 模型列表，Stack 模型暂不发布");
        } else {
          route_rows = codex_config::CodexStackRoute{
              codex_config::CodexStackRoute::OfficialRows{prepared.native_rows->rows->rows, proj->catalog_input_text()}};
        }
      }
    } else {
      route_rows = codex_config::CodexStackRoute{
          codex_config::CodexStackRoute::ProviderRows{r.settings_config, proj->catalog_input_text(), profile_of(r)}};
    }
    if (route_rows) {
      std::vector<codex_config::CodexStackMember> members;
      for (const auto& m : route_target->members) {
        auto mp = projection(m.provider);
        if (!mp) {
          logger()->warn("Stack 模型「{}」的配置有问题，这次不发布它: {}", m.provider.name, mp.error().to_string());
          continue;
        }
        members.push_back({m, mp->catalog_input_text(), profile_of(m.provider)});
      }
      const bool classic_tools = settings::get_settings().codex_stack_classic_tools;
      VZ_TRY(json::value stack, codex_config::plan_codex_stack_catalog(*route_rows, members, classic_tools));
      if (auto review = settings::codex_stack_auto_review_model()) codex_config::apply_codex_auto_review_model(stack, *review);
      add_subagent_keys(stack, nested);
      remove_keys(exclusive, "model_context_window");
      remove_keys(exclusive, "model_auto_compact_token_limit");
      catalog = std::move(stack);
    }
  }

  // 5. The provider's own catalog otherwise.
  if (!catalog && p) {
    VZ_TRY(auto own, codex_config::plan_codex_model_catalog(p->settings_config, proj->catalog_input_text(), profile_of(*p)));
    catalog = std::move(own);
  }

  // 6. The catalog's bytes.
  if (catalog) {
    VZ_TRY(std::string bytes, config::sorted_json_bytes(*catalog));
    planned.catalog = std::move(bytes);
  }

  // 7. The outgoing official login.
  if (const Provider* q = outgoing.provider(); q && is_official(*q) && !ProviderService::managed_codex_oauth_account_id(*q)) {
    planned.outgoing_official_auth = row_auth(*q);
  }

  // The patch.
  if (proj) {
    planned.patch = live::project::CodexConfigPatch::from(*proj, std::move(route));
  } else {
    planned.patch.route = std::move(route);
  }
  planned.patch.model_keys = top;
  planned.patch.nested_keys = nested;
  planned.patch.tuning_keys = exclusive;
  // 8. What the outgoing provider owned alone.
  planned.patch.outgoing_values = outgoing_exclusive(outgoing);
  planned.patch.retired_tables = facts.known_tables;
  planned.patch.own_catalog = planned.catalog.has_value();

  // 9. What an official provider asks of the live login.
  std::optional<std::string> login;
  if (const auto* official = std::get_if<codex_login::AuthWrite::Official>(&planned.auth.value)) {
    login = codex_login::official_login_requirement(official->auth);
  }

  // 10. Selector and table text.
  std::string selector;
  std::string table;
  if (const auto* custom = std::get_if<RouteWrite::Custom>(&planned.patch.route.value)) {
    selector = custom->own ? custom->own->id : std::string(kCustomId);
    table = table_text(custom->table);
  } else if (const auto* via = std::get_if<RouteWrite::OfficialViaProxy>(&planned.patch.route.value)) {
    if (via->unified) {
      selector = kCustomId;
      table = table_text(live::project::official_mirror_table(via->base_url, false));
    } else {
      table = "openai_base_url";
    }
  }

  // 11. The contract.
  json::array nested_pairs;
  for (const auto& [path, value] : nested) {
    nested_pairs.push_back(json::array{json::string(joined(path)), json::string(formats::tomldoc::value_text(value))});
  }
  json::object parts;
  parts["app"] = "codex";
  parts["version"] = 1;
  parts["url"] = route_target ? route_target->base_url : std::string();
  parts["top"] = sorted_pairs(top);
  parts["nested"] = std::move(nested_pairs);
  parts["exclusive"] = sorted_pairs(exclusive);
  parts["selector"] = selector;
  parts["table"] = table;
  parts["catalog"] = planned.catalog ? json::value(live::sha256_hex(*planned.catalog)) : json::value(nullptr);
  parts["managed"] = prepared.managed ? json::value(prepared.managed->account_id) : json::value(nullptr);
  parts["login"] = login ? json::value(*login) : json::value(nullptr);
  if (planned.openai_route) parts["openai_route"] = true;
  if (route_target && without_login) parts["without_login"] = true;
  planned.contract.version = 1;
  planned.contract.key = mode::contract::key_of(parts);
  for (const auto& [key, value] : exclusive) planned.contract.exclusive[key] = formats::tomldoc::value_text(value);

  // 12. The login the official rows belong to.
  if (prepared.native_rows && prepared.native_rows->rows) planned.catalog_login = prepared.native_rows->rows->login;

  planned.provider_keys = std::move(facts.provider_keys);
  planned.official_logins = std::move(facts.official_logins);
  return planned;
}

}  // namespace vevodaz::services::provider::codex_direct
