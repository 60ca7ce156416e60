// CodexConfigPatch: the edit of Codex's live config.toml that makes one provider current, in
// direct or in proxy form.
//
//   VZ_TRY(CodexProjection p, CodexProjection::of(row));
//   CodexConfigPatch patch = CodexConfigPatch::from(p, choose_direct_route(p.route, unify, proxy_url));
//   patch.outgoing_values = previous_tuning_values;        // removed only while still as written
//   patch.retired_tables = {{"custom", old_base_url}};
//   patch.own_catalog = true;                                // model_catalog_json -> our catalog
//   VZ_LIVE_TRY(std::string bytes, patch.apply(config_toml_path, current_bytes));
//
// The patch owns a fixed set of top-level keys ("model", "base_url", "wire_api", "review_model",
// "model_provider", "openai_base_url", "model_catalog_json", "model_reasoning_effort",
// "disable_response_storage", "experimental_bearer_token", "plan_mode_reasoning_effort"), four
// nested model keys under agents and memories, and the provider tables the engine wrote itself
// (the entry "custom", tables left in proxy form, retired tables, the old "vevodaz-official").
// Everything else in the file (other sections, comments, layout, the user's provider tables,
// profiles) is left as written; a user table found under one of Codex's reserved ids ("openai",
// "ollama", "lmstudio") moves to "vantrel", "vantrel-2", ... because Codex ignores it there.
//
// It refuses, and so nothing is written, when "model_providers" or a parent of a nested key is not
// a table (`Shape`, "表"), and when the active profile would override the route
// (`CodexProfileOverride`: "provider.codex.config.profile_overrides_route").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/formats/tomldoc/document.h"
#include "engine/formats/tomldoc/item.h"
#include "engine/live/patch/toml_patch.h"
#include "engine/live/project/codex.h"

namespace vevodaz::live::project {

// A provider table the engine wrote earlier under model_providers: its id and its base URL.
struct KnownTable {
  std::string id;
  std::string base_url;
  friend bool operator==(const KnownTable&, const KnownTable&) = default;
};

// What the patch writes for the model-provider route.
struct RouteWrite {
  // Codex's built-in OpenAI provider; an existing "custom" entry becomes the proxy route table.
  struct Official {
    std::string proxy_base_url;
  };
  // The official provider mirrored as "custom" (one session-history bucket for every provider).
  struct OfficialUnified {};
  // A provider table written as "custom"; `auth` travels with it and is not used here. With `own`
  // the user's table goes back under its own id instead, left as the file holds it when it means
  // the same, and "custom" holds the user's own "custom" table again or goes.
  struct Custom {
    formats::tomldoc::Item table;
    CustomAuth auth = CustomAuth::NoAuth;
    std::optional<OwnTable> own;
  };
  // One of Codex's built-in ids, with its table when there is one.
  struct BuiltIn {
    std::optional<formats::tomldoc::Item> table;
    std::string id;
  };
  struct NoProvider {};
  // The official provider through the local proxy: as the mirror "custom" table (unified) or as
  // the top-level openai_base_url.
  struct OfficialViaProxy {
    std::string base_url;
    bool unified = false;
  };
  std::variant<Official, OfficialUnified, Custom, BuiltIn, NoProvider, OfficialViaProxy> value;

  // "custom" for OfficialUnified, Custom (its own id when it has one) and a unified
  // OfficialViaProxy; the id for BuiltIn; none otherwise.
  std::optional<std::string> route_id() const;
};

// The route a provider's projection gets in direct form: Official becomes OfficialUnified when
// the session histories are unified, else Official with the proxy's base URL; the other routes
// keep their variant (a Custom route its own table, unless the session histories are unified).
RouteWrite choose_direct_route(const ProviderRoute& route, bool unify_session_history, std::string proxy_base_url);
// The route in proxy form: a provider that is not official goes through the proxy route table
// as "custom"; the official one is OfficialViaProxy, or the proxy route table too when the proxy
// is to serve it without the official login.
RouteWrite choose_proxy_route(bool official, std::string proxy_base_url, bool unify_session_history,
                              bool without_official_login);

class CodexConfigPatch final : public TomlDocPatch {
 public:
  RouteWrite route;
  // The incoming provider's keys, as CodexProjection holds them (values without layout).
  std::vector<std::pair<std::string, formats::tomldoc::Item>> model_keys;
  std::vector<std::pair<formats::tomldoc::Path, formats::tomldoc::Item>> nested_keys;
  std::vector<std::pair<std::string, formats::tomldoc::Item>> tuning_keys;
  // Top-level values the outgoing provider wrote; each goes only while the file still holds it
  // exactly as written.
  std::vector<std::pair<std::string, formats::tomldoc::Item>> outgoing_values;
  std::vector<KnownTable> retired_tables;
  // Point model_catalog_json at the engine's catalog beside config.toml.
  bool own_catalog = false;

  // The projection's key lists with `route`.
  static CodexConfigPatch from(const CodexProjection& projection, RouteWrite route);

  // Edits `doc` in place; on failure the caller writes nothing (the document may be half edited).
  [[nodiscard]] LiveResult<void> apply_to(const std::filesystem::path& path,
                                          formats::tomldoc::Document& doc) const override;

  // True when `item` is table-like, its "base_url" is a non-blank string, and a known table has
  // this id and exactly that base URL (trimmed).
  static bool is_retired(const std::vector<KnownTable>& retired_tables, std::string_view id,
                         const formats::tomldoc::Item& item);
};

namespace codex {

// Writes `table` as model_providers.<name>: inline where the entry is an inline table (or absent
// under an inline model_providers), else in place of an existing [header] section (keeping its
// header, comments and position), else appended as a new section.
[[nodiscard]] LiveResult<void> put_table(const std::filesystem::path& path, formats::tomldoc::Document& doc,
                                         const std::string& name, const formats::tomldoc::Item& table,
                                         bool parent_inline);

// The text model_catalog_json gets for config.toml at `config_path`: the absolute path of our
// catalog beside it, or the bare file name when that cannot be given as an absolute path.
std::string own_catalog_path_text(const std::filesystem::path& config_path);

}  // namespace codex
}  // namespace vevodaz::live::project
