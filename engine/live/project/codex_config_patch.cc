/*
 * Turns a chosen provider route into edits on a parsed Codex config.toml. `choose_direct_route`
 * and `choose_proxy_route` pick the `RouteWrite`, `from` joins it with a projection's keys, and
 * `apply_to` edits the document in numbered steps, asking small helpers for the route's id and
 * table. Leftovers are removed before new values are written, and the removal skips keys that a
 * later step rewrites, so those are replaced where they stand. The steps share nothing but the
 * document; the first one to fail ends the run, with the earlier edits still in it.
 */
#include "engine/live/project/codex_config_patch.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/core/proxy_placeholder.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz::live::project {
namespace {

using formats::tomldoc::Document;
using formats::tomldoc::Item;
using formats::tomldoc::Path;

// Step 1 of `apply_to` clears these at the top level unless the patch sets them again, whoever
// wrote them. A key added here is therefore also taken from users who set it by hand.
constexpr std::string_view kProviderOwnedKeys[] = {
    "model",           "base_url",           "wire_api",
    "review_model",    "model_provider",     "openai_base_url",
    "model_catalog_json", "model_reasoning_effort", "disable_response_storage",
    "experimental_bearer_token", "plan_mode_reasoning_effort"};

// Step 2 reads `nested[0]` and `nested[1]` directly, so each path here must have exactly two
// parts, parent and leaf.
const Path kManagedNestedPaths[] = {{"agents", "default_subagent_model"},
                                    {"agents", "default_subagent_reasoning_effort"},
                                    {"memories", "extract_model"},
                                    {"memories", "consolidation_model"}};

// Visited in this order, which decides the new names: with user tables under both "openai" and
// "ollama" and no "vantrel" yet, the first becomes "vantrel" and the second "vantrel-2".
constexpr std::string_view kReservedIds[] = {"openai", "ollama", "lmstudio"};
constexpr std::string_view kCustomId = "custom";
// An entry under this id is dropped whatever it contains, unless a profile or the route's own
// table uses the id.
constexpr std::string_view kOldOfficialRouteId = "vevodaz-official";

bool provider_owned(std::string_view key) {
  return std::find(std::begin(kProviderOwnedKeys), std::end(kProviderOwnedKeys), key) != std::end(kProviderOwnedKeys);
}

// Gives the trimmed text, so a profile named " p " is looked up as "p". A null item, a value that
// is not a string and a blank string all give none, which lets callers pass the result of a lookup
// straight in.
std::optional<std::string> non_blank(const Item* item) {
  const std::string* s = item ? item->as_string() : nullptr;
  if (!s) return std::nullopt;
  const std::string_view text = trim_unicode_whitespace(*s);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Tells a table left in proxy form from one the user wrote: only the token is looked at, not the
// id or the URL.
bool holds_placeholder_token(const Item& entry) {
  if (!entry.is_table_like()) return false;
  const Item* token = entry.get("experimental_bearer_token");
  return token && token->as_string() && is_proxy_placeholder(*token->as_string());
}

template <typename Pairs>
bool has_key(const Pairs& pairs, std::string_view key) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
}

LiveResult<void> remove_key(const std::filesystem::path& path, Document& doc, const Path& keys) {
  // The bool is dropped, so callers cannot tell whether the key was there; only a failed edit is
  // reported.
  VZ_LIVE_TRY(bool gone, toml_doc::edit(path, keys, doc.remove(keys)));
  (void)gone;
  return {};
}

// The first of "vantrel", "vantrel-2", "vantrel-3", ... that `providers` does not hold.
std::string free_vantrel_id(const Item& providers) {
  if (!providers.contains("vantrel")) return "vantrel";
  // Ends because a table holds finitely many ids. The caller passes the table as it stands after
  // the previous rename, so two displaced entries never get the same id.
  for (unsigned n = 2;; ++n) {
    std::string id = fmt::format("vantrel-{}", n);
    if (!providers.contains(id)) return id;
  }
}

// The table the route writes under its id, when it writes one whatever the file holds.
std::optional<Item> route_table(const RouteWrite& route) {
  // Whenever this gives a table, `route_id()` gives an id; `apply_to` dereferences the id on that
  // ground. A new variant that returns a table here needs an id there too.
  return std::visit(
      [](const auto& r) -> std::optional<Item> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, RouteWrite::OfficialUnified>) {
          return official_mirror_table(std::nullopt, /*supports_websockets=*/true);
        } else if constexpr (std::is_same_v<R, RouteWrite::Custom>) {
          // `route_id()` makes the same choice by the same test, so the user's table is paired
          // with its own id and the other table with "custom".
          return r.own ? r.own->table : r.table;
        } else if constexpr (std::is_same_v<R, RouteWrite::BuiltIn>) {
          return r.table;
        } else if constexpr (std::is_same_v<R, RouteWrite::OfficialViaProxy>) {
          if (r.unified) return official_mirror_table(r.base_url, /*supports_websockets=*/false);
          // Without unification the route consists of the top-level openai_base_url alone, so
          // there is no table to write.
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      route.value);
}

// The proxy route table that replaces an existing "custom" entry, for the routes that keep
// Codex's own OpenAI provider.
std::optional<Item> proxy_table_over_custom(const RouteWrite& route) {
  if (const auto* r = std::get_if<RouteWrite::Official>(&route.value)) {
    return proxy_route_table(kCustomId, r->proxy_base_url, false);
  }
  if (const auto* r = std::get_if<RouteWrite::OfficialViaProxy>(&route.value); r && !r->unified) {
    return proxy_route_table(kCustomId, r->base_url, false);
  }
  return std::nullopt;
}

// Writes `table` as model_providers.<name> unless the entry there already means the same, so a
// table the user wrote stays exactly as written.
LiveResult<void> put_unless_same(const std::filesystem::path& path, Document& doc, const std::string& name,
                                 const Item& table, bool parent_inline) {
  const Item* existing = doc.get({"model_providers", name});
  // Compares data and not text: the same keys in another order, or with comments between them,
  // count as the same and nothing is written.
  if (existing && formats::tomldoc::same_data(*existing, table)) return {};
  return codex::put_table(path, doc, name, table, parent_inline);
}

bool drops_custom_token(const RouteWrite& route) {
  // A built-in route that brings a table, such as one with a region, leaves an existing "custom"
  // entry alone; one without a table takes the token out of it.
  if (const auto* r = std::get_if<RouteWrite::BuiltIn>(&route.value)) return !r->table;
  return std::holds_alternative<RouteWrite::NoProvider>(route.value);
}

}  // namespace

std::optional<std::string> RouteWrite::route_id() const {
  // Has to come before the general Custom test below, which would answer "custom" for a route that
  // has its own table.
  if (const auto* r = std::get_if<Custom>(&value); r && r->own) return r->own->id;
  if (std::holds_alternative<OfficialUnified>(value) || std::holds_alternative<Custom>(value)) {
    return std::string(kCustomId);
  }
  if (const auto* r = std::get_if<OfficialViaProxy>(&value); r && r->unified) return std::string(kCustomId);
  if (const auto* r = std::get_if<BuiltIn>(&value)) return r->id;
  return std::nullopt;
}

RouteWrite choose_direct_route(const ProviderRoute& route, bool unify_session_history, std::string proxy_base_url) {
  return std::visit(
      [&](const auto& r) -> RouteWrite {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ProviderRoute::Official>) {
          if (unify_session_history) return RouteWrite{RouteWrite::OfficialUnified{}};
          // Moving out of the captured argument is fine because the visitor runs once and only
          // this branch uses the URL.
          return RouteWrite{RouteWrite::Official{std::move(proxy_base_url)}};
        } else if constexpr (std::is_same_v<R, ProviderRoute::Custom>) {
          // One session-history bucket for every provider keeps every table under "custom".
          return RouteWrite{RouteWrite::Custom{r.table, r.auth, unify_session_history ? std::nullopt : r.own}};
        } else if constexpr (std::is_same_v<R, ProviderRoute::BuiltIn>) {
          return RouteWrite{RouteWrite::BuiltIn{r.table, r.id}};
        } else {
          return RouteWrite{RouteWrite::NoProvider{}};
        }
      },
      route.value);
}

RouteWrite choose_proxy_route(bool official, std::string proxy_base_url, bool unify_session_history,
                              bool without_official_login) {
  // Without the official login the official provider is treated like any other: its requests go to
  // the proxy table under "custom" with a bearer token, and `unify_session_history` no longer
  // matters.
  if (!official || without_official_login) {
    return RouteWrite{
        RouteWrite::Custom{proxy_route_table(kCustomId, proxy_base_url, false), CustomAuth::BearerToken, std::nullopt}};
  }
  return RouteWrite{RouteWrite::OfficialViaProxy{std::move(proxy_base_url), unify_session_history}};
}

// The route comes from the caller, not from `projection.route`, so the same projection serves
// direct and proxy form. `outgoing_values`, `retired_tables` and `own_catalog` keep their defaults
// until the caller fills them.
CodexConfigPatch CodexConfigPatch::from(const CodexProjection& projection, RouteWrite route) {
  CodexConfigPatch patch;
  patch.route = std::move(route);
  patch.model_keys = projection.model_keys;
  patch.nested_keys = projection.nested_keys;
  patch.tuning_keys = projection.tuning_keys;
  return patch;
}

bool CodexConfigPatch::is_retired(const std::vector<KnownTable>& retired_tables, std::string_view id,
                                  const Item& item) {
  if (!item.is_table_like()) return false;
  // Only the file's URL is trimmed; the known one is compared as given. A trailing slash makes a
  // difference: ".../v1/" does not match ".../v1".
  const auto url = non_blank(item.get("base_url"));
  if (!url) return false;
  return std::any_of(retired_tables.begin(), retired_tables.end(),
                     [&](const KnownTable& t) { return t.id == id && t.base_url == *url; });
}

LiveResult<void> CodexConfigPatch::apply_to(const std::filesystem::path& path, Document& doc) const {
  const std::optional<std::string> route_id = route.route_id();
  const auto* via_proxy = std::get_if<RouteWrite::OfficialViaProxy>(&route.value);
  // True only for the official provider through the proxy without unification, the one route that
  // has no table and no id but still writes a key.
  const bool writes_openai_base_url = via_proxy && !via_proxy->unified;
  const auto is_set_key = [&](std::string_view key) { return has_key(model_keys, key) || has_key(tuning_keys, key); };
  // These keys are written in step 4 or 5. Sparing them in step 1 keeps their place in the file
  // instead of removing them and adding them anew.
  const auto is_route_owned = [&](std::string_view key) {
    return (key == "model_provider" && route_id) || (key == "openai_base_url" && writes_openai_base_url);
  };

  // 1. What an earlier provider left at the top level.
  const std::vector<std::string> top_keys = doc.root().keys();
  // Walks a copy of the key list, because the loop removes keys from the document it came from.
  for (const std::string& key : top_keys) {
    if (!provider_owned(key) || is_set_key(key) || is_route_owned(key)) continue;
    // Step 9 overwrites this key, or step 7 does when the provider names a catalog, so it is left
    // where it stands.
    if (key == "model_catalog_json" && own_catalog) continue;
    VZ_TRY_VOID(remove_key(path, doc, {key}));
  }

  // 2. Nested model keys the incoming provider does not set; their parent tables stay.
  for (const Path& nested : kManagedNestedPaths) {
    if (std::any_of(nested_keys.begin(), nested_keys.end(), [&](const auto& p) { return p.first == nested; })) continue;
    const Item* parent = doc.root().get(nested[0]);
    // A parent that is not a table is passed over here. It becomes an error only in step 8, and
    // only if the incoming provider sets a key below it.
    if (parent && parent->is_table_like() && parent->contains(nested[1])) VZ_TRY_VOID(remove_key(path, doc, nested));
  }

  // 3. The outgoing provider's values, unless the user has changed them since.
  for (const auto& [key, value] : outgoing_values) {
    // Provider-owned keys were settled in step 1, and keys the incoming provider sets are
    // overwritten in step 7.
    if (is_set_key(key) || provider_owned(key)) continue;
    const Item* live = doc.root().get(key);
    // If the outgoing provider wrote model_verbosity = "high" and the file now says "low", the
    // user has changed it and it stays.
    if (live && live->is_value() && formats::tomldoc::same_value(*live, value)) {
      VZ_TRY_VOID(remove_key(path, doc, {key}));
    }
  }

  // 4, 5. The route's own top-level keys.
  if (route_id) {
    VZ_TRY_VOID(toml_doc::edit(path, {"model_provider"}, doc.set({"model_provider"}, Item::string(*route_id))));
  } else if (doc.root().contains("model_provider")) {
    VZ_TRY_VOID(remove_key(path, doc, {"model_provider"}));
  }
  if (writes_openai_base_url) {
    VZ_TRY_VOID(
        toml_doc::edit(path, {"openai_base_url"}, doc.set({"openai_base_url"}, Item::string(via_proxy->base_url))));
  }

  // 6. model_providers.
  std::vector<std::string> profile_ids;
  // Collects every provider id that some profile selects, active or not. The sweep below spares
  // those entries, since removing one would leave its profile pointing at nothing.
  if (const Item* profiles = doc.root().get("profiles"); profiles && profiles->is_table_like()) {
    for (const auto& name : profiles->keys()) {
      const Item* entry = profiles->get(name);
      if (entry && entry->is_table_like()) {
        if (auto id = non_blank(entry->get("model_provider"))) profile_ids.push_back(std::move(*id));
      }
    }
  }
  const std::optional<Item> table = route_table(route);
  const auto* custom_route = std::get_if<RouteWrite::Custom>(&route.value);
  // Points into this patch's own route, which is const here, so it stays valid through all the
  // document edits below.
  const OwnTable* own = custom_route && custom_route->own ? &*custom_route->own : nullptr;
  if (const Item* providers = doc.root().get("model_providers")) {
    // Top-level keys may have been edited by now; the refusal relies on the caller discarding the
    // document.
    if (!providers->is_table_like()) return std::unexpected(toml_doc::shape_error(path, {"model_providers"}, 1));
    // Noted before the edits, because the entry is written only after `providers` has been looked
    // up again and entries may have gone.
    const bool inline_parent = providers->is_inline_table();

    for (std::string_view reserved : kReservedIds) {
      // Looked up afresh on each pass, since the previous one may have removed or renamed an entry
      // and so changed the table behind the pointer.
      providers = doc.root().get("model_providers");
      const Item* entry = providers ? providers->get(reserved) : nullptr;
      if (!entry || !entry->is_table_like()) continue;
      const Path keys{"model_providers", std::string(reserved)};
      // Tables the engine wrote can go; anything else under a reserved id is the user's and is
      // moved, not lost.
      if (is_retired(retired_tables, reserved, *entry) || holds_placeholder_token(*entry)) {
        VZ_TRY_VOID(remove_key(path, doc, keys));
      } else {
        VZ_TRY_VOID(toml_doc::edit(path, keys, doc.rename(keys, free_vantrel_id(*providers))));
      }
    }

    // May be null now: removing the last entry of an implied model_providers takes the parent with
    // it.
    providers = doc.root().get("model_providers");
    const std::vector<std::string> ids = providers ? providers->keys() : std::vector<std::string>{};
    for (const std::string& id : ids) {
      // "custom" and the route's own id are decided by the write below, so a "custom" entry with
      // the placeholder token is not swept away here.
      if (id == kCustomId || (own && id == own->id) ||
          std::find(profile_ids.begin(), profile_ids.end(), id) != profile_ids.end()) {
        continue;
      }
      const Item* holder = doc.root().get("model_providers");
      const Item* found = holder ? holder->get(id) : nullptr;
      if (!found) continue;
      const Item& entry = *found;
      if (id == kOldOfficialRouteId || holds_placeholder_token(entry) || is_retired(retired_tables, id, entry)) {
        VZ_TRY_VOID(remove_key(path, doc, {"model_providers", id}));
      }
    }

    const Item* left = doc.root().get("model_providers");
    const Item* custom = left ? left->get(kCustomId) : nullptr;
    if (own) {
      // Taken before the next write, after which `custom` may no longer point at a live entry.
      const bool had_custom = custom != nullptr;
      VZ_TRY_VOID(put_unless_same(path, doc, own->id, own->table, inline_parent));
      // The user's stored "custom" table comes back if there is one. Otherwise the existing entry
      // goes, unless a profile still selects it.
      if (own->custom) {
        VZ_TRY_VOID(put_unless_same(path, doc, std::string(kCustomId), *own->custom, inline_parent));
      } else if (had_custom && std::find(profile_ids.begin(), profile_ids.end(), kCustomId) == profile_ids.end()) {
        VZ_TRY_VOID(remove_key(path, doc, {"model_providers", std::string(kCustomId)}));
      }
    } else if (table) {
      // Replaces the entry even when the data is the same, unlike the user's own table above.
      VZ_TRY_VOID(codex::put_table(path, doc, *route_id, *table, inline_parent));
    } else if (auto proxy = proxy_table_over_custom(route); proxy && custom) {
      // Runs only when "custom" already exists; an official route never adds the entry to a file
      // without one.
      VZ_TRY_VOID(codex::put_table(path, doc, std::string(kCustomId), *proxy, inline_parent));
    } else if (drops_custom_token(route) && custom && custom->is_table_like() &&
               custom->contains("experimental_bearer_token")) {
      VZ_TRY_VOID(remove_key(path, doc, {"model_providers", std::string(kCustomId), "experimental_bearer_token"}));
    }

    // (An implied model_providers goes with its last entry already.)
    if (const Item* rest = doc.root().get("model_providers"); rest && rest->size() == 0) {
      VZ_TRY_VOID(remove_key(path, doc, {"model_providers"}));
    }
  } else if (table) {
    // A new model_providers holds the one entry: only the entry's own section header is written.
    VZ_TRY_VOID(codex::put_table(path, doc, *route_id, *table, /*parent_inline=*/false));
    if (own && own->custom) VZ_TRY_VOID(codex::put_table(path, doc, std::string(kCustomId), *own->custom, false));
  }

  // 7. The incoming provider's keys.
  for (const auto* list : {&model_keys, &tuning_keys}) {
    // Tuning keys come second, so a key in both lists ends with the tuning value.
    for (const auto& [key, value] : *list) {
      VZ_TRY_VOID(toml_doc::edit(path, {key}, doc.set({key}, value)));
    }
  }

  // 8. Nested keys; a missing parent becomes its own section.
  for (const auto& [keys, value] : nested_keys) {
    // Checks each proper prefix from the top, so the error names the part that is wrong: with
    // agents = "x", setting agents.default_subagent_model fails at n = 1, on "agents".
    for (std::size_t n = 1; n < keys.size(); ++n) {
      const Item* parent = doc.get(Path(keys.begin(), keys.begin() + n));
      if (parent && !parent->is_table_like()) return std::unexpected(toml_doc::shape_error(path, keys, n));
    }
    VZ_TRY_VOID(toml_doc::edit(path, keys, doc.set(keys, value)));
  }

  // 9. The engine's catalog.
  if (own_catalog && !has_key(model_keys, "model_catalog_json")) {
    VZ_TRY_VOID(toml_doc::edit(path, {"model_catalog_json"},
                               doc.set({"model_catalog_json"}, Item::string(codex::own_catalog_path_text(path)))));
  }

  // 10. An active profile that would send requests elsewhere than the route.
  if (const auto name = non_blank(doc.root().get("profile"))) {
    const Item* profiles = doc.root().get("profiles");
    const Item* entry = profiles && profiles->is_table_like() ? profiles->get(*name) : nullptr;
    if (entry && entry->is_table_like()) {
      // Routes without an id use Codex's built-in provider, so a profile that names "openai"
      // agrees with them and one that names "custom" does not.
      const std::string expected = route_id.value_or("openai");
      if (auto id = non_blank(entry->get("model_provider")); id && *id != expected) {
        return std::unexpected(LiveWriteError::codex_profile_override(*name, "model_provider"));
      }
      // Either key in the active profile is refused whatever its value, even when the profile
      // names the right provider; blank strings pass.
      for (std::string_view key : {"openai_base_url", "experimental_bearer_token"}) {
        if (non_blank(entry->get(key))) return std::unexpected(LiveWriteError::codex_profile_override(*name, std::string(key)));
      }
    }
  }
  return {};
}

namespace codex {

LiveResult<void> put_table(const std::filesystem::path& path, Document& doc, const std::string& name,
                           const Item& table, bool parent_inline) {
  const Path keys{"model_providers", name};
  const Item* existing = doc.get(keys);
  // A value, an array or an array of tables under the name gives way; a table (inline or a
  // [header] section) is replaced where it stands, in its own form.
  const bool as_inline = existing ? existing->is_inline_table() : parent_inline;
  // `as_inline` is worked out first because `existing` must not be read after this removal.
  if (existing && !existing->is_table_like()) VZ_TRY_VOID(remove_key(path, doc, keys));
  return toml_doc::edit(path, keys, doc.set(keys, as_inline ? table.to_inline() : table));
}

std::string own_catalog_path_text(const std::filesystem::path& config_path) {
  const std::string bare(kCodexModelCatalogFileName);
  const std::filesystem::path dir = config_path.parent_path();
  // A bare "config.toml" has no directory to join, so only the file name can be given.
  if (dir.empty()) return bare;
  const std::filesystem::path joined = dir / kCodexModelCatalogFileName;
  const std::string text = formats::text::lossy_utf8(joined.native());
  // A network path, starting with two slashes or two backslashes, falls back to the bare name just
  // as a relative one does.
  if (text.starts_with("//") || text.starts_with("\\\\") || !joined.is_absolute()) return bare;
  return text;
}

}  // namespace codex
}  // namespace vevodaz::live::project
