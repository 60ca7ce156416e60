/*
 * Builds the Codex settings object for an import link. When the link carries a Codex
 * configuration, its TOML text is parsed into a reduced CodexLinkConfig and rendered again as a
 * new document; otherwise a fixed template is filled in. Parsing decides what may be kept, and
 * rendering decides which of the request's own values replace it, so a key has to pass both stages
 * to reach the output. Failures at each stage are returned as invalid-link errors.
 */
#include "engine/deeplink/codex_link.h"

#include <array>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/deeplink/toml_json.h"
#include "engine/deeplink/toml_plain.h"
#include "engine/deeplink/utils.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/formats/url/url.h"

namespace vevodaz::deeplink {
namespace {

namespace json = boost::json;
namespace tomldoc = formats::tomldoc;
using tomldoc::Item;

// The order matters: parse copies keys in this order, and render appends the ones it has not
// already set in the same order. The env_key settings are absent, so they are dropped from the
// copy.
constexpr std::array<std::string_view, 15> kAllowedProviderKeys = {
    "name",
    "base_url",
    "wire_api",
    "requires_openai_auth",
    "experimental_bearer_token",
    "model_catalog_url",
    "capabilities",
    "query_params",
    "http_headers",
    "request_max_retries",
    "stream_max_retries",
    "stream_idle_timeout_ms",
    "websocket_connect_timeout_ms",
    "supports_websockets",
    "supports_standalone_web_search",
};
// Keys that make Codex run a command or read credentials from this computer.
constexpr std::array<std::string_view, 4> kRefusedProviderKeys = {"auth", "aws", "gateway_oauth", "env_http_headers"};
// "model" is collected so that CodexLinkConfig::model can report it; render skips it and writes
// the caller's model instead.
constexpr std::array<std::string_view, 9> kTopLevelKeys = {
    "model",          "review_model",         "model_reasoning_effort",
    "plan_mode_reasoning_effort", "web_search", "model_context_window",
    "model_auto_compact_token_limit", "model_supports_reasoning_summaries", "model_verbosity",
};
// Each entry is a table and a key inside it. Other settings in those two tables are not carried
// over.
const std::array<tomldoc::Path, 4> kNestedPaths = {{
    {"agents", "default_subagent_model"},
    {"agents", "default_subagent_reasoning_effort"},
    {"memories", "extract_model"},
    {"memories", "consolidation_model"},
}};

constexpr std::string_view kDefaultModel = "gpt-5-codex";
constexpr std::string_view kDefaultName = "custom";

// The provider table model_provider names (trimmed), or the only one; none otherwise.
const Item* choose_provider(const tomldoc::Document& doc) {
  const Item* providers = doc.get({"model_providers"});
  if (providers == nullptr || !providers->is_table_like()) return nullptr;
  // A name that matches no table gives none, even if exactly one provider exists: the single-table
  // fallback below applies only when no usable name is given.
  if (auto name = trimmed_string(doc.get({"model_provider"}))) {
    const Item* chosen = providers->get(*name);
    return chosen != nullptr && chosen->is_table_like() ? chosen : nullptr;
  }
  if (providers->size() != 1) return nullptr;
  const Item* only = &providers->elements().front();
  return only->is_table_like() ? only : nullptr;
}

// Control characters (C0, DEL, C1) taken out of a name, then trimmed.
std::string clean_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return std::string(trim_unicode_whitespace(out));
}

std::string strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

AppError edit_failure(const tomldoc::EditError& e) {
  return invalid_link(fmt::format("Invalid Codex config: {}", e.message));
}

}  // namespace

// Reduces the link's TOML to what may be imported. Having no usable provider table is not an
// error: provider_table stays empty and the model settings are still collected.
Result<CodexLinkConfig> CodexLinkConfig::parse(std::string_view text) {
  auto doc = tomldoc::Document::parse(text);
  if (!doc) {
    return std::unexpected(invalid_link(fmt::format("Invalid Codex config.toml: {} at line {} column {}",
                                                    doc.error().message, doc.error().line, doc.error().column)));
  }
  CodexLinkConfig config;
  if (const Item* chosen = choose_provider(*doc)) {
    // Only the chosen table is checked, since no other provider table is copied. The mere presence
    // of a key is enough to refuse, whatever its value, and the check comes before any copying so
    // the user gets a reason instead of a silently reduced provider.
    for (std::string_view key : kRefusedProviderKeys) {
      if (chosen->contains(key)) {
        return std::unexpected(invalid_link(fmt::format(
            "The Codex config uses '{}', which makes Codex run a command or read credentials from this computer; it "
            "cannot be imported from a link. Add the provider manually instead.",
            key)));
      }
    }
    // Must be read from the original table, because the copy made below no longer has these keys.
    config.uses_env_key = chosen->contains("env_key") || chosen->contains("env_key_instructions");
    Item table = Item::table();
    for (std::string_view key : kAllowedProviderKeys) {
      if (const Item* v = chosen->get(key)) table.set(std::string(key), plain_entry(*v));
    }
    config.provider_table = std::move(table);
  }
  for (std::string_view key : kTopLevelKeys) {
    const Item* v = doc->root().get(key);
    // A setting that is missing or is not a plain value is skipped without an error.
    if (v != nullptr && v->is_value()) config.top_level_values.emplace_back(std::string(key), plain_copy(*v));
  }
  for (const auto& path : kNestedPaths) {
    const Item* v = doc->get(path);
    if (v != nullptr && v->is_value()) config.nested_values.emplace_back(path, plain_copy(*v));
  }
  return config;
}

// Starts from an empty document, so nothing from the link appears unless it is set here. The
// provider is always named "custom", whatever the link called it.
Result<std::string> CodexLinkConfig::render(const CodexLinkConfig& config, std::string_view name,
                                            std::string_view base_url, std::string_view model,
                                            std::string_view bearer_token) {
  tomldoc::Document doc;
  auto set = [&doc](const tomldoc::Path& path, Item item) -> Result<void> {
    auto r = doc.set(path, std::move(item));
    if (!r) return std::unexpected(edit_failure(r.error()));
    return {};
  };
  VZ_TRY_VOID(set({"model_provider"}, Item::string("custom")));
  VZ_TRY_VOID(set({"model"}, Item::string(std::string(model))));
  for (const auto& [key, value] : config.top_level_values) {
    // Without this test the link's own model would overwrite the one just set from the argument.
    if (key != "model") VZ_TRY_VOID(set({key}, value));
  }
  for (const auto& [path, value] : config.nested_values) VZ_TRY_VOID(set(path, value));

  const Item empty = Item::table();
  // With no provider table the same steps run on an empty source, giving the name argument, the
  // endpoint, "responses" and true.
  const Item& source = config.provider_table ? *config.provider_table : empty;
  Item table = Item::table();
  // The link's own non-blank provider name takes precedence over the name argument.
  if (auto own = trimmed_string(source.get("name"))) {
    table.set("name", Item::string(*own));
  } else {
    table.set("name", Item::string(std::string(name)));
  }
  // Set before the loop below, which skips keys already present; that is what keeps the link's own
  // base_url out of the result.
  table.set("base_url", Item::string(std::string(base_url)));
  table.set("wire_api", source.contains("wire_api") ? *source.get("wire_api") : Item::string("responses"));
  table.set("requires_openai_auth",
            source.contains("requires_openai_auth") ? *source.get("requires_openai_auth") : Item::boolean(true));
  for (std::size_t i = 0; i < source.size(); ++i) {
    const std::string& key = source.keys()[i];
    if (table.contains(key)) continue;
    // The token in the link's configuration is replaced by the caller's, even when the caller's is
    // empty. If the link had no such key, none is added.
    table.set(key, key == "experimental_bearer_token" ? Item::string(std::string(bearer_token)) : source.elements()[i]);
  }

  // A catalog elsewhere would let the link point Codex's model list at a server of its choosing.
  if (auto catalog = trimmed_string(table.get("model_catalog_url"))) {
    auto catalog_url = formats::url::Url::parse(*catalog);
    auto endpoint_url = formats::url::Url::parse(base_url);
    // An address that cannot be parsed is refused as well. An origin is scheme, host and port, so
    // a catalog may use a different path from the endpoint but not a different host.
    if (!catalog_url || !endpoint_url || !formats::url::same_origin(*catalog_url, *endpoint_url)) {
      return std::unexpected(invalid_link(fmt::format(
          "'model_catalog_url' must be on the same origin as the endpoint '{}', got '{}'", base_url, *catalog)));
    }
  }

  Item providers = Item::table(Item::Origin::kImplicit);
  // This key must equal the model_provider value set at the top, or Codex would be pointed at a
  // provider that is not defined.
  providers.set("custom", std::move(table));
  VZ_TRY_VOID(set({"model_providers"}, std::move(providers)));
  return doc.render();
}

// Returns none when the link's configuration had no top-level model, or had one that is blank or
// not a string.
std::optional<std::string> CodexLinkConfig::model(const CodexLinkConfig& config) {
  for (const auto& [key, value] : config.top_level_values) {
    if (key == "model") return trimmed_string(&value);
  }
  return std::nullopt;
}

std::optional<std::string> CodexLinkConfig::base_url(const CodexLinkConfig& config) {
  if (!config.provider_table) return std::nullopt;
  return trimmed_string(config.provider_table->get("base_url"));
}

namespace codex_link {

Result<std::optional<std::string>> config_text(const json::value& value) {
  const json::object* obj = value.if_object();
  if (obj != nullptr) {
    if (const json::value* config = obj->if_contains("config"); config && config->is_string()) {
      return std::optional<std::string>(std::string(config->get_string()));
    }
    // An object with "auth" but no string "config", or with a "config" of another type, falls
    // through to none, so the caller uses the template. An object with neither is taken to be the
    // configuration itself.
    if (!obj->empty() && !obj->contains("auth") && !obj->contains("config")) {
      auto text = json_to_toml_text(value);
      if (!text) return std::unexpected(invalid_link(fmt::format("Invalid Codex config: {}", text.error())));
      return std::optional<std::string>(std::move(*text));
    }
  }
  return std::optional<std::string>();
}

}  // namespace codex_link

Result<json::value> build_codex_settings(const DeepLinkImportRequest& request) {
  std::string name = clean_name(request.name.value_or(std::string(kDefaultName)));
  // A name made only of spaces or control characters cleans to nothing, so the default is needed
  // here as well as for a missing name.
  if (name.empty()) name = kDefaultName;
  const std::string model = request.model.value_or(std::string(kDefaultModel));
  // Trimming comes first, so slashes followed by spaces are removed too: a path ending in "/v1// "
  // becomes "/v1".
  const std::string base_url = strip_trailing_slashes(trim_unicode_whitespace(get_primary_endpoint(request)));

  // Stays empty when the link has no configuration or when config_text finds no Codex text in it;
  // both cases lead to the template below.
  std::optional<std::string> text;
  VZ_TRY(std::optional<json::value> decoded, decode_link_config(request));
  if (decoded) {
    VZ_TRY(std::optional<std::string> link_text, codex_link::config_text(*decoded));
    if (link_text) {
      VZ_TRY(CodexLinkConfig config, CodexLinkConfig::parse(*link_text));
      VZ_TRY(text, CodexLinkConfig::render(config, name, base_url, model, request.api_key.value_or("")));
    }
  }
  if (!text) {
    using tomldoc::format_string;
    // The placeholders have no quotes around them because format_string supplies the quoting and
    // escaping. Adding quotes here would break the TOML.
    text = fmt::format(
        "model_provider = \"custom\"\n"
        "model = {}\n"
        "model_reasoning_effort = \"high\"\n"
        "\n"
        "[model_providers.custom]\n"
        "name = {}\n"
        "base_url = {}\n"
        "wire_api = \"responses\"\n"
        "requires_openai_auth = true\n",
        format_string(model), format_string(name), format_string(base_url));
  }
  json::object settings;
  json::object auth;
  // A missing key is written as JSON null, which keeps it distinct from a key that is present but
  // empty.
  auth["OPENAI_API_KEY"] = request.api_key ? json::value(*request.api_key) : json::value(nullptr);
  settings["auth"] = std::move(auth);
  settings["config"] = std::move(*text);
  return json::value(std::move(settings));
}

}  // namespace vevodaz::deeplink
