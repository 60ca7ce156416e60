/*
 * Finds the model in use by following models.default to the table of that name under `model`, then
 * copies its fields out. A single function does that walk and all its type checks, and the URL,
 * key and placeholder readers build on its result, so a table it rejects gives nothing through any
 * of them. No state is kept here between calls. A key comes from the table itself first, and from
 * the process environment only when the table has none.
 */
#include "engine/tools/grok_config/model.h"

#include <cstdlib>

#include <boost/json/object.hpp>
#include <toml++/toml.h>

#include "engine/core/toml_cache.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz {
namespace {

namespace json = boost::json;

std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }

// The pointer leads into the parsed table, so it may be used only while the document is held. A
// missing key and a value of another type both give null.
const std::string* toml_string(const toml::table& t, std::string_view key) {
  const auto* v = t.get_as<std::string>(key);
  return v ? &v->get() : nullptr;
}

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const std::string& name) {
  // No environment variable can have an empty name or one with "=", so such an env_key gives none
  // without a lookup.
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (!v || !formats::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

namespace grok_config {
namespace {

std::optional<std::string> optional_non_empty_string(const toml::table& t, std::string_view key) {
  const auto* s = toml_string(t, key);
  if (!s) return std::nullopt;
  const std::string_view trimmed = trim(*s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<GrokModelConfig> extract_model_config(std::string_view text) {
  auto doc = parse_toml_shared(text);
  if (!doc) return std::nullopt;
  const auto* models = doc->get_as<toml::table>("models");
  const auto* def = models ? toml_string(*models, "default") : nullptr;
  const auto* model = doc->get_as<toml::table>("model");
  if (!def || !model) return std::nullopt;
  // The trimmed name is looked up: default = " g " finds [model.g].
  const auto* table = model->get_as<toml::table>(trim(*def));
  if (!table) return std::nullopt;
  // These checks are what permit the unguarded dereferences of toml_string below; a key read that
  // way must be in this list.
  for (std::string_view key : {"model", "base_url", "name", "api_backend"}) {
    if (!toml_string(*table, key)) return std::nullopt;
  }
  const auto* window = table->get_as<std::int64_t>("context_window");
  if (!window) return std::nullopt;
  GrokModelConfig out;
  out.table_name = std::string(trim(*def));
  out.model = std::string(trim(*toml_string(*table, "model")));
  std::string_view url = *toml_string(*table, "base_url");
  while (url.ends_with('/')) url.remove_suffix(1);
  out.base_url = std::string(url);
  out.name = std::string(trim(*toml_string(*table, "name")));
  out.api_backend = std::string(trim(*toml_string(*table, "api_backend")));
  out.api_key = optional_non_empty_string(*table, "api_key");
  out.env_key = optional_non_empty_string(*table, "env_key");
  out.context_window = window->get();
  return out;
}

std::optional<std::string> extract_base_url(std::string_view config_text) {
  auto model = extract_model_config(config_text);
  if (!model) return std::nullopt;
  return std::move(model->base_url);
}

std::optional<std::pair<std::string, std::string>> extract_credentials(std::string_view config_text) {
  auto model = extract_model_config(config_text);
  if (!model) return std::nullopt;
  if (model->api_key) return std::pair{std::move(model->base_url), std::move(*model->api_key)};
  if (model->env_key) {
    if (auto value = env_text(*model->env_key)) {
      const std::string_view trimmed = trim(*value);
      if (!trimmed.empty()) return std::pair{std::move(model->base_url), std::string(trimmed)};
    }
  }
  return std::nullopt;
}

bool has_proxy_placeholder(std::string_view config_text, std::string_view placeholder) {
  auto model = extract_model_config(config_text);
  return model && model->api_key && *model->api_key == placeholder;
}

std::pair<std::string, std::string> usage_credentials(const json::value& settings) {
  const auto* object = settings.if_object();
  const auto* config = object ? object->if_contains("config") : nullptr;
  if (!config || !config->is_string()) return {};
  const std::string_view text(config->get_string().data(), config->get_string().size());
  auto credentials = extract_credentials(text);
  // The URL is read separately because extract_credentials gives none when there is no key, and
  // the URL would be lost with it.
  return {extract_base_url(text).value_or(""), credentials ? std::move(credentials->second) : std::string()};
}

}  // namespace grok_config

}  // namespace vevodaz
