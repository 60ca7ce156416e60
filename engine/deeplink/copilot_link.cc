/*
 * Turns an import link into Copilot CLI settings: one provider object and a list of model ids.
 * CopilotLinkConfig::parse reads the decoded link configuration in either of its shapes, and
 * build_copilot_settings combines it with the request, whose model, endpoint and key come first.
 * From the configuration the builder takes only a bearer token, when the link has no key, and
 * further models, when the shape is the provider one. Any error stops the build, so no partial
 * settings are returned.
 */
#include "engine/deeplink/copilot_link.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"
#include "engine/deeplink/parser.h"
#include "engine/deeplink/utils.h"

namespace vevodaz::deeplink {
namespace {

namespace json = boost::json;

// A missing member, a value of another type and a blank string all give nullopt, so a caller
// cannot tell them apart: a bearerToken of 7 reads as no token.
std::optional<std::string> trimmed_member(const json::object& section, std::string_view key) {
  const json::value* v = section.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode_whitespace(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<CopilotLinkConfig> CopilotLinkConfig::parse(const json::value& value) {
  const json::object* top = value.if_object();
  // The key's presence alone picks the shape. {"provider":[1]} is therefore refused below as a
  // non-object instead of being read as environment keys.
  const bool provider_shape = top != nullptr && top->contains("provider");
  const json::value* section_value = &value;
  if (provider_shape) {
    section_value = top->if_contains("provider");
  } else if (top != nullptr && top->contains("env")) {
    section_value = top->if_contains("env");
  }
  const json::object* section = section_value->if_object();
  if (section == nullptr) return std::unexpected(invalid_link("Copilot CLI provider config must be an object"));

  CopilotLinkConfig config;
  // Ids arrive trimmed, so " a ", "a", "b" become a, b, each in the place where it was first seen.
  auto add_model = [&config](std::string id) {
    if (std::find(config.models.begin(), config.models.end(), id) == config.models.end()) {
      config.models.push_back(std::move(id));
    }
  };
  if (provider_shape) {
    // The list sits beside `provider`, not inside it. It may be absent, but one bad element
    // refuses the whole configuration.
    if (const json::value* models = top->if_contains("models")) {
      if (!models->is_array()) return std::unexpected(invalid_link("Copilot CLI models must be an array"));
      for (const auto& element : models->get_array()) {
        const json::object* obj = element.if_object();
        std::optional<std::string> id = obj ? trimmed_member(*obj, "id") : std::nullopt;
        if (!id || has_dynamic_reference(*id, false)) {
          return std::unexpected(invalid_link("Each Copilot CLI model needs a literal model ID"));
        }
        add_model(std::move(*id));
      }
    }
    config.base_url = trimmed_member(*section, "baseUrl");
    config.api_key = trimmed_member(*section, "apiKey");
    config.bearer_token = trimmed_member(*section, "bearerToken");
  } else {
    // This id is kept without the literal check; the builder does not write models from this
    // shape.
    if (auto model = trimmed_member(*section, "COPILOT_MODEL")) add_model(std::move(*model));
    config.base_url = trimmed_member(*section, "COPILOT_PROVIDER_BASE_URL");
    config.api_key = trimmed_member(*section, "COPILOT_PROVIDER_API_KEY");
    config.bearer_token = trimmed_member(*section, "COPILOT_PROVIDER_BEARER_TOKEN");
  }
  return config;
}

Result<json::value> build_copilot_settings(const DeepLinkImportRequest& request, std::optional<ApiFormat> format) {
  const std::string_view model = request.model ? trim_unicode_whitespace(*request.model) : std::string_view();
  if (model.empty()) return std::unexpected(invalid_link("copilot providers need a model; add 'model' to the link"));

  json::object provider;
  // Without a format the chat API is assumed. Anything but Anthropic becomes type "openai", and
  // anything but the responses format gets "completions", Gemini included.
  const ApiFormat f = format.value_or(ApiFormat::kOpenaiChat);
  if (f == ApiFormat::kAnthropic) {
    provider["type"] = "anthropic";
  } else {
    provider["type"] = "openai";
    provider["wireApi"] = f == ApiFormat::kOpenaiResponses ? "responses" : "completions";
  }
  provider["baseUrl"] = get_primary_endpoint(request);

  // Decoded even when the link has its own key, so a malformed configuration fails the import
  // either way.
  VZ_TRY(std::optional<json::value> decoded, decode_link_config(request));
  std::optional<CopilotLinkConfig> config;
  if (decoded) {
    VZ_TRY(CopilotLinkConfig parsed, CopilotLinkConfig::parse(*decoded));
    config = std::move(parsed);
  }

  std::string_view key_name;
  std::string credential;
  // Presence decides, not content: a key of only blanks is refused below and does not give way to
  // the bearer token. An apiKey found only in the configuration is not used.
  if (request.api_key) {
    key_name = "apiKey";
    credential = std::string(trim_unicode_whitespace(*request.api_key));
  } else if (config && config->bearer_token) {
    key_name = "bearerToken";
    credential = *config->bearer_token;
  } else {
    return std::unexpected(invalid_link("Copilot CLI needs an API key or bearer token"));
  }
  // Checked after the choice, so one test covers both sources.
  if (credential.empty() || has_dynamic_reference(credential, false)) {
    return std::unexpected(invalid_link("Invalid Copilot CLI credential in link"));
  }
  provider[key_name] = credential;

  json::array models;
  models.push_back(json::object{{"id", model}});
  const json::object* top = decoded ? decoded->if_object() : nullptr;
  // The link's model stays first and is not repeated: with m2 in the link and m1, m2 in the
  // configuration the list is m2, m1. parse has already removed other duplicates.
  if (config && top != nullptr && top->contains("provider")) {
    for (const auto& id : config->models) {
      if (id != model) models.push_back(json::object{{"id", id}});
    }
  }
  json::object settings;
  settings["provider"] = std::move(provider);
  settings["models"] = std::move(models);
  return settings;
}

}  // namespace vevodaz::deeplink
