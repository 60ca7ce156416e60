/*
 * Turns an import link into the config.toml text of Grok Build, returned under `config`. If the
 * link carries a configuration, grokbuild_config_text gets TOML from it, GrokLinkProfile::parse
 * picks one model table and keeps only listed keys, and render writes a new file around them;
 * otherwise a short template is filled in. On both routes the model, endpoint and key come from
 * the request, never from the link's file. Failures come back as invalid-link errors.
 */
#include "engine/deeplink/grok_link.h"

#include <array>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/deeplink/toml_json.h"
#include "engine/deeplink/toml_plain.h"
#include "engine/deeplink/utils.h"
#include "engine/formats/tomldoc/document.h"

namespace vevodaz::deeplink {
namespace {

namespace json = boost::json;
namespace tomldoc = formats::tomldoc;
using tomldoc::Item;

// Only these keys are copied from a link's table; others are dropped without an error. model,
// base_url and api_key are left out because parse stores them apart and render writes the link's
// values. The size is fixed, so it has to change with the list: a count that is too large would
// leave empty keys at the end.
constexpr std::array<std::string_view, 30> kAllowedKeys = {
    "name",
    "description",
    "notice",
    "model_family",
    "api_backend",
    "auth_scheme",
    "extra_headers",
    "query_params",
    "context_window",
    "context_windows",
    "max_completion_tokens",
    "temperature",
    "top_p",
    "max_request_bytes",
    "auto_compact_threshold_percent",
    "system_prompt_label",
    "use_concise",
    "agent_type",
    "inference_idle_timeout_secs",
    "max_retries",
    "rate_limit_retry_threshold",
    "subagent_rate_limit_max_attempts",
    "hidden",
    "supports_reasoning_effort",
    "reasoning_efforts",
    "supports_backend_search",
    "compaction_at_tokens",
    "show_model_fingerprint",
    "stream_tool_calls",
    "reasoning_summary",
};
// Keys that make Grok run a credential provider or read credentials from this computer.
constexpr std::array<std::string_view, 3> kRefusedKeys = {"auth_provider", "env_http_headers", "mtls_cert_dir"};

constexpr std::string_view kDefaultModel = "grok-4.7";
constexpr std::string_view kDefaultName = "custom";
// The template in build_grokbuild_settings spells this number out, so the two have to change
// together.
constexpr std::int64_t kDefaultContextWindow = 500000;

constexpr std::string_view kNoTable = "The Grok Build config has no [model.\"<name>\"] table to import";

// A blank value counts as missing, so " " gives the fallback.
std::string trimmed_or(const std::optional<std::string>& value, std::string_view fallback) {
  if (value) {
    const std::string_view t = trim_unicode_whitespace(*value);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

}  // namespace

Result<GrokLinkProfile> GrokLinkProfile::parse(std::string_view text) {
  auto doc = tomldoc::Document::parse(text);
  if (!doc) {
    return std::unexpected(invalid_link(fmt::format("Invalid Grok Build config.toml: {} at line {} column {}",
                                                    doc.error().message, doc.error().line, doc.error().column)));
  }
  // `model` has to be a table of named tables here; a plain `model = "x"` ends in the same error
  // as a missing one.
  const Item* models = doc->get({"model"});
  if (models == nullptr || !models->is_table_like()) return std::unexpected(invalid_link(std::string(kNoTable)));

  GrokLinkProfile profile;
  const Item* chosen = nullptr;
  // A default that names nothing, or something that is not a table, is no error: the search below
  // then looks for a single table.
  if (auto wanted = trimmed_string(doc->get({"models", "default"}))) {
    const Item* named = models->get(*wanted);
    if (named != nullptr && named->is_table_like()) {
      chosen = named;
      profile.name = *wanted;
    }
  }
  if (chosen == nullptr) {
    // Entries that are not tables are skipped, so a stray scalar next to [model.a] still leaves
    // `a` as the only choice. A second table makes the choice ambiguous and is refused. keys() and
    // elements() are read in parallel, so one index gives both the name and the table.
    for (std::size_t i = 0; i < models->size(); ++i) {
      if (!models->elements()[i].is_table_like()) continue;
      if (chosen != nullptr) {
        return std::unexpected(invalid_link(
            "The Grok Build config has several [model.*] tables; set [models] default to the one to import"));
      }
      chosen = &models->elements()[i];
      profile.name = models->keys()[i];
    }
    if (chosen == nullptr) return std::unexpected(invalid_link(std::string(kNoTable)));
  }
  // Only the chosen table is checked, and presence is enough whatever the value. This is an error,
  // not a silent drop, so the user learns why the provider cannot be imported.
  for (std::string_view key : kRefusedKeys) {
    if (chosen->contains(key)) {
      return std::unexpected(invalid_link(fmt::format(
          "The Grok Build config uses '{}', which makes Grok run a credential provider or read credentials from this "
          "computer; it cannot be imported from a link. Add the provider manually instead.",
          key)));
    }
  }
  // `chosen` points into the local document, so what the profile needs has to be taken over before
  // returning.
  for (std::string_view key : kAllowedKeys) {
    if (const Item* v = chosen->get(key)) profile.table.set(std::string(key), plain_entry(*v));
  }
  profile.model = trimmed_string(chosen->get("model"));
  profile.base_url = trimmed_string(chosen->get("base_url"));
  profile.api_key = trimmed_string(chosen->get("api_key"));
  // Only the fact is recorded; the key itself is not in the allowed list and so is not copied.
  profile.uses_env_key = chosen->contains("env_key");
  return profile;
}

Result<std::string> GrokLinkProfile::render(const GrokLinkProfile& profile, std::string_view name,
                                            std::string_view model, std::string_view base_url,
                                            std::string_view api_key) {
  const Item& source = profile.table;
  Item t = Item::table();
  // The link's values are set first, and the loop further down skips keys already present, so
  // nothing from the file can replace them.
  t.set("model", Item::string(std::string(model)));
  t.set("base_url", Item::string(std::string(base_url)));
  const Item* own_name = source.get("name");
  // A file name that is not blank is copied as it stands, with any outer blanks; a blank or
  // non-string one gives way to the link's name.
  t.set("name", own_name != nullptr && trimmed_string(own_name) ? *own_name : Item::string(std::string(name)));
  t.set("api_key", Item::string(std::string(api_key)));
  // Presence decides here and for context_window, so a value of an unexpected type is still copied
  // and not replaced by the default.
  t.set("api_backend", source.contains("api_backend") ? *source.get("api_backend") : Item::string("responses"));
  t.set("context_window",
        source.contains("context_window") ? *source.get("context_window") : Item::integer(kDefaultContextWindow));
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (!t.contains(source.keys()[i])) t.set(source.keys()[i], source.elements()[i]);
  }

  Item models = Item::table();
  // The same name is the default and the key of the one table below, so the default always points
  // at the table written here.
  models.set("default", Item::string(profile.name));
  Item model_table = Item::table(Item::Origin::kImplicit);
  model_table.set(profile.name, std::move(t));
  Item root = Item::table();
  root.set("models", std::move(models));
  root.set("model", std::move(model_table));
  auto doc = tomldoc::Document::from_table(root);
  if (!doc) return std::unexpected(invalid_link(fmt::format("Invalid Grok Build config: {}", doc.error().message)));
  return doc->render();
}

Result<std::string> grokbuild_config_text(const json::value& value) {
  // A string under `config` is taken as the TOML text unchanged. Anything else is converted whole,
  // so {"config":5} becomes TOML with no `model` table and is refused later by
  // GrokLinkProfile::parse.
  if (const json::object* obj = value.if_object()) {
    if (const json::value* config = obj->if_contains("config"); config && config->is_string()) {
      return std::string(config->get_string());
    }
  }
  auto text = json_to_toml_text(value);
  if (!text) return std::unexpected(invalid_link(fmt::format("Invalid Grok Build config: {}", text.error())));
  return std::move(*text);
}

Result<json::value> build_grokbuild_settings(const DeepLinkImportRequest& request) {
  const std::string model = trimmed_or(request.model, kDefaultModel);
  const std::string name = trimmed_or(request.name, kDefaultName);
  const std::string base_url(trim_unicode_whitespace(get_primary_endpoint(request)));
  // The key has no default: a missing one becomes an empty string and is still written.
  const std::string api_key(request.api_key ? trim_unicode_whitespace(*request.api_key) : std::string_view());

  std::string text;
  VZ_TRY(std::optional<json::value> decoded, decode_link_config(request));
  if (decoded) {
    VZ_TRY(std::string link_text, grokbuild_config_text(*decoded));
    VZ_TRY(GrokLinkProfile profile, GrokLinkProfile::parse(link_text));
    VZ_TRY(text, GrokLinkProfile::render(profile, name, model, base_url, api_key));
  } else {
    using tomldoc::format_string;
    // The quoted form serves as both value and table key. The default model needs the quotes: a
    // bare [model.grok-4.7] would be read as table 7 inside grok-4.
    const std::string m = format_string(model);
    text = fmt::format(
        "[models]\n"
        "default = {0}\n"
        "\n"
        "[model.{0}]\n"
        "model = {0}\n"
        "base_url = {1}\n"
        "name = {2}\n"
        "api_key = {3}\n"
        "api_backend = \"responses\"\n"
        "context_window = 500000\n",
        m, format_string(base_url), format_string(name), format_string(api_key));
  }
  json::object settings;
  settings["config"] = std::move(text);
  return json::value(std::move(settings));
}

}  // namespace vevodaz::deeplink
