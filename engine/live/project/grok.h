// live::project::grok: the one Grok Build model table a provider means, its proxy form, and the
// edit that makes the user's config.toml hold and select exactly that table.
//
//   VZ_TRY(GrokProjection p, GrokProjection::of(provider.settings_config, /*official=*/false));
//   GrokConfigPatch patch = GrokConfigPatch::direct(p, retired_names, std::string(kProxyPlaceholderKey));
//   TomlSteps steps({patch});                          // a TomlDocPatch: runs inside the TOML live patch
//   VZ_TRY(GrokProjection routed, p.proxy_contract(proxy_url + "/grokbuild/v1", kProxyPlaceholderKey));
//
// A provider stores a whole config.toml text under "config"; the projection picks the model table
// `models.default` names (or the only one), copies it without comments, and checks it is complete
// (grok_config::validate_config_toml). The official Grok Build account has no table: its patch only
// deselects and retires.
//
// The patch keeps everything else of the live file as written: a rewritten table keeps the comments
// above its header and its place, `models.default` its trailing comment; hand-made model tables
// stay unless they are retired (written by an earlier switch) or left in proxy form (their api_key
// is the placeholder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/formats/tomldoc/item.h"
#include "engine/live/patch/toml_patch.h"

namespace vevodaz::live::project {

struct GrokProjection {
  std::string name;                                  // key of the chosen table under `model`
  std::optional<formats::tomldoc::Item> table;       // none for the official account

  // Errors (localized): "provider.grokbuild.config.missing", ".config.invalid_toml",
  // ".default_model.ambiguous", ".model.missing", and grok_config::validate_config_toml's.
  [[nodiscard]] static Result<GrokProjection> of(const boost::json::value& settings, bool official);

  // The table with base_url, api_key and api_backend = "responses" (existing keys keep their place).
  // The official account cannot be routed: "provider.grokbuild.proxy.official".
  [[nodiscard]] Result<GrokProjection> proxy_contract(std::string_view base_url, std::string_view key) const;

  // The model tables a write of this projection owns: none for the official account, else the name.
  std::vector<std::string> written_tables() const;

  // null for the official account, else {"table": name, "toml": normalized_text(name, table)}.
  boost::json::value to_value() const;
};

class GrokConfigPatch final : public TomlDocPatch {
 public:
  std::optional<std::pair<std::string, formats::tomldoc::Item>> projection;  // none: the official account
  std::vector<std::string> retired;       // tables earlier writes of the engine put into the file
  std::optional<std::string> placeholder;  // a table whose api_key is this is proxy-form leftover

  static GrokConfigPatch direct(const GrokProjection& projection, std::vector<std::string> retired,
                                std::string placeholder);

  // Selects the projection's table (or deselects for the official account), removes retired and
  // proxy-form tables, keeps `models.session_summary` in step, writes the table in place, and drops
  // `model` / `models` left empty. Fails only with `Shape` ("表") when `models` or `model` exists
  // and is not a table.
  [[nodiscard]] LiveResult<void> apply_to(const std::filesystem::path& path,
                                          formats::tomldoc::Document& doc) const override;
};

namespace grok {

// A new table with `table`'s keys in order; values keep their written form but no comments; child
// tables and arrays of tables are copied the same way; empty items are skipped.
formats::tomldoc::Item copy_table(const formats::tomldoc::Item& table);

// The text of a fresh document holding `models.default` = name and the table under `model.<name>`,
// in the document library's default layout. Equal tables give equal texts.
std::string normalized_text(std::string_view name, const formats::tomldoc::Item& table);

// The root item `key` as a table to edit: null when absent; `Shape` naming the key with "表" when
// it is not a table or inline table. Tables are created by the edits that write into them.
[[nodiscard]] LiveResult<const formats::tomldoc::Item*> table_mut(const std::filesystem::path& path,
                                                                  const formats::tomldoc::Document& doc,
                                                                  std::string_view key);

}  // namespace grok
}  // namespace vevodaz::live::project
