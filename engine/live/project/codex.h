// live::project codex: what a Codex provider puts into Codex's live config.toml: the model keys it
// sets, the model-provider route it needs and the credential form of that route; and the two
// provider tables the engine writes on its own account.
//
//   CodexRow row{provider.settings_config, /*official=*/false, /*managed_auth=*/false};
//   VZ_TRY(CodexProjection p, CodexProjection::of(row));
//   if (auto* custom = std::get_if<ProviderRoute::Custom>(&p.route.value)) ... custom->table ...
//   std::string text = p.catalog_input_text();         // what the model-catalog planner reads
//   Item proxy = proxy_route_table("custom", proxy_url, /*requires_openai_auth=*/false);
//
// A provider stores its whole config.toml text under "config". The projection refuses settings
// with which Codex would send the user's own OpenAI sign-in to an address that is not OpenAI's, or
// would find no provider at all. A user's table reaches Codex as its provider "custom", unless it
// works under its own id exactly as written: then it stays the user's, under that id (`OwnTable`).
// Copied values keep how they were written (a literal string stays literal) but none of the
// comments or spacing around them. Pure computation: no file is read or written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/formats/tomldoc/item.h"

namespace vevodaz::live::project {

// The input, borrowed for the call. `official` and `managed_auth` are the caller's decisions: an
// official provider (category "official", or the Codex official provider); upstream credentials
// from an account the application manages (provider type "xai_oauth", or the GitHub Copilot kind).
struct CodexRow {
  const boost::json::value& settings;  // {"auth": {...}, "config": "<config.toml text>"}
  bool official = false;
  bool managed_auth = false;
};

// How a custom provider table carries its credential.
enum class CustomAuth : std::uint8_t {
  EnvKey = 0,       // "env_key" names the variable holding the key
  BearerToken = 1,  // the key is in "experimental_bearer_token"
  TableAuth = 2,    // an "auth" command, "aws", "query_params" or an Authorization header
  NoAuth = 3,       // no credential (keyless, or supplied by the application)
};

// A table the config names under an id of its own (not "custom", not one of Codex's), that Codex
// can use exactly as written: no credential has to be added, nothing removed, no name supplied,
// and no "requires_openai_auth" for the writer to decide. Writing it back under that id gives the
// user their own provider again, byte for byte where the file still holds it.
struct OwnTable {
  std::string id;
  formats::tomldoc::Item table;  // as the config writes it
  // The config's own "custom" table beside it, unless it is the local proxy's route table.
  std::optional<formats::tomldoc::Item> custom;
};

struct ProviderRoute {
  // Codex keeps its built-in OpenAI provider and its own sign-in.
  struct Official {
    friend bool operator==(const Official&, const Official&) = default;
  };
  // A normalised table Codex uses as its provider "custom".
  struct Custom {
    formats::tomldoc::Item table;
    CustomAuth auth = CustomAuth::NoAuth;
    // Set when the table may stay the user's own under its id (a direct write then uses it).
    std::optional<OwnTable> own;
  };
  // One of Codex's built-in provider ids; a table only for the Amazon Bedrock ids when defined.
  struct BuiltIn {
    std::string id;
    std::optional<formats::tomldoc::Item> table;
  };
  // The config selects no provider.
  struct NoProvider {
    friend bool operator==(const NoProvider&, const NoProvider&) = default;
  };
  std::variant<Official, Custom, BuiltIn, NoProvider> value;
};

struct CodexProjection {
  ProviderRoute route;
  // "model", "review_model", "model_reasoning_effort", "plan_mode_reasoning_effort" (each when a
  // top-level value), then "model_catalog_json" when it names a catalog that is not ours.
  std::vector<std::pair<std::string, formats::tomldoc::Item>> model_keys;
  // agents.default_subagent_model, agents.default_subagent_reasoning_effort,
  // memories.extract_model, memories.consolidation_model, each when present as a value.
  std::vector<std::pair<formats::tomldoc::Path, formats::tomldoc::Item>> nested_keys;
  // "web_search", "model_context_window", "model_auto_compact_token_limit",
  // "model_supports_reasoning_summaries", "model_verbosity", each when a top-level value.
  std::vector<std::pair<std::string, formats::tomldoc::Item>> tuning_keys;

  // Errors: configuration errors "Codex 供应商配置必须是 JSON 对象" and "Codex 供应商配置缺少 'auth' 字段";
  // localized "provider.codex.config.invalid" (the parser's message), ".missing", ".no_custom_provider"
  // and ".official_auth_fallback". An official provider's config must parse too.
  [[nodiscard]] static Result<CodexProjection> of(const CodexRow& row);

  // A small config.toml with the model and tuning keys at the top level and, for a Custom route,
  // model_provider = "custom" and a [model_providers.custom] section. Nested keys are left out.
  std::string catalog_input_text() const;
};

// The route to the local proxy: name, base_url, wire_api = "responses", the proxy's placeholder as
// "experimental_bearer_token", and requires_openai_auth = true only when asked.
formats::tomldoc::Item proxy_route_table(std::string_view name, std::string_view base_url, bool requires_openai_auth);
// The mirror of Codex's official OpenAI provider: name "OpenAI", requires_openai_auth = true,
// supports_websockets, wire_api = "responses", then base_url without trailing "/" when given.
formats::tomldoc::Item official_mirror_table(const std::optional<std::string>& base_url, bool supports_websockets);
// Whether a live config.toml names the engine's own catalog ("vantrel-model-catalog.json" as the
// last path component of "model_catalog_json"). A text that does not parse: false.
bool live_catalog_is_ours(std::string_view config_text);

inline constexpr std::string_view kCodexModelCatalogFileName = "vantrel-model-catalog.json";

namespace codex {

// The top-level "model_catalog_json" when it is a string naming another file than ours.
std::optional<formats::tomldoc::Item> foreign_catalog(const formats::tomldoc::Document& doc);
// The provider's key: auth.OPENAI_API_KEY, else the table's "experimental_bearer_token", else the
// document's top-level one; the first non-blank string, trimmed.
std::optional<std::string> row_key(const formats::tomldoc::Document& doc, const formats::tomldoc::Item* table,
                                   const boost::json::value& settings);
// A standard table copied, or an inline table converted; explicit, entries sorted by key.
std::optional<formats::tomldoc::Item> to_table(const formats::tomldoc::Item* item);
// A table-like item with a key equal to "authorization" in any ASCII case.
bool declares_authorization_header(const formats::tomldoc::Item* item);

}  // namespace codex
}  // namespace vevodaz::live::project
