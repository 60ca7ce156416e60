/*
 * Turns a link request into the settings object of one tool, one builder per tool. The builders
 * take the first endpoint, the key and the model from the request, and those given a format
 * translate it through vocabulary. Builders that return a Result refuse a request without a usable
 * model; the others leave the model out. Whether a missing value is omitted, empty or null differs
 * from tool to tool.
 */
#include "engine/deeplink/tool_settings.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/deeplink/utils.h"

namespace vevodaz::deeplink {
namespace {

namespace json = boost::json;

// The format's name in each tool's vocabulary; a request without a format counts as openai_chat.
struct Vocabulary {
  // Serves build_omp_settings as well, so changing a name here changes both tools.
  std::string_view pi;
  std::string_view kimi;
  std::string_view hermes;
  std::string_view opencode;
};
Vocabulary vocabulary(std::optional<ApiFormat> format) {
  switch (format.value_or(ApiFormat::kOpenaiChat).value()) {
    case ApiFormat::kAnthropic:
      return {"anthropic-messages", "anthropic", "anthropic_messages", "@ai-sdk/anthropic"};
    case ApiFormat::kOpenaiChat:
      return {"openai-completions", "openai", "chat_completions", "@ai-sdk/openai-compatible"};
    case ApiFormat::kOpenaiResponses:
      return {"openai-responses", "openai_responses", "codex_responses", "@ai-sdk/openai"};
    case ApiFormat::kGeminiNative:
      // Hermes gets the same name here as for openai_chat, so its settings do not tell the two
      // formats apart.
      return {"google-generative-ai", "google-genai", "chat_completions", "@ai-sdk/google"};
  }
  // Reached only by a value outside the four cases; the names are then empty.
  return {};
}

// Returns the trimmed name, so " m1 " becomes "m1"; an absent or blank model is refused. The tool
// name is used only in the message.
Result<std::string> required_model(const DeepLinkImportRequest& request, std::string_view tool) {
  if (request.model) {
    const std::string_view t = trim_unicode_whitespace(*request.model);
    if (!t.empty()) return std::string(t);
  }
  return std::unexpected(invalid_link(fmt::format("{} providers need a model; add 'model' to the link", tool)));
}

// One name fills both members: "m1" gives [{"id":"m1","name":"m1"}].
json::array id_and_name(const std::string& model) {
  json::object entry;
  entry["id"] = model;
  entry["name"] = model;
  return json::array{std::move(entry)};
}

}  // namespace

json::value build_gemini_settings(const DeepLinkImportRequest& request) {
  json::object env;
  // A missing key is written as null, so the member is present either way.
  env["GEMINI_API_KEY"] = request.api_key ? json::value(*request.api_key) : json::value(nullptr);
  env["GOOGLE_GEMINI_BASE_URL"] = get_primary_endpoint(request);
  if (request.model) env["GEMINI_MODEL"] = *request.model;
  json::object settings;
  settings["env"] = std::move(env);
  return settings;
}

Result<json::value> build_pi_settings(const DeepLinkImportRequest& request, std::optional<ApiFormat> format) {
  VZ_TRY(std::string model, required_model(request, "pi"));
  const std::string endpoint = get_primary_endpoint(request);
  json::object s;
  // An empty name is treated like a missing one and left out, as is an empty endpoint below.
  if (request.name && !request.name->empty()) s["name"] = *request.name;
  if (!endpoint.empty()) s["baseUrl"] = endpoint;
  if (request.api_key) s["apiKey"] = *request.api_key;
  s["api"] = vocabulary(format).pi;
  s["models"] = id_and_name(model);
  return s;
}

Result<json::value> build_omp_settings(const DeepLinkImportRequest& request, std::optional<ApiFormat> format) {
  VZ_TRY(std::string model, required_model(request, "omp"));
  json::object s;
  // Unlike build_pi_settings, the endpoint and key are written even when empty.
  s["baseUrl"] = get_primary_endpoint(request);
  s["apiKey"] = request.api_key.value_or("");
  s["api"] = vocabulary(format).pi;
  s["models"] = id_and_name(model);
  return s;
}

Result<json::value> build_kimi_settings(const DeepLinkImportRequest& request, std::optional<ApiFormat> format) {
  VZ_TRY(std::string model, required_model(request, "kimi"));
  json::object provider;
  provider["type"] = vocabulary(format).kimi;
  provider["base_url"] = get_primary_endpoint(request);
  provider["api_key"] = request.api_key.value_or("");
  json::object entry;
  entry["model"] = model;
  entry["max_context_size"] = 131072;
  entry["capabilities"] = json::array{"tool_use"};
  json::object models;
  // The model name is both the key of the entry and its "model" member, so the two must stay
  // equal.
  models[model] = std::move(entry);
  json::object s;
  s["provider"] = std::move(provider);
  s["models"] = std::move(models);
  return s;
}

json::value build_hermes_settings(const DeepLinkImportRequest& request, std::optional<ApiFormat> format) {
  const std::string endpoint = get_primary_endpoint(request);
  json::object s;
  if (request.name && !request.name->empty()) s["name"] = *request.name;
  if (!endpoint.empty()) s["base_url"] = endpoint;
  if (request.api_key) s["api_key"] = *request.api_key;
  s["api_mode"] = vocabulary(format).hermes;
  // The model is copied untrimmed and optional here, so a blank one still produces an entry.
  if (request.model) s["models"] = id_and_name(*request.model);
  return s;
}

json::value build_opencode_settings(const DeepLinkImportRequest& request, std::optional<ApiFormat> format) {
  const std::string endpoint = get_primary_endpoint(request);
  json::object options;
  if (!endpoint.empty()) options["baseURL"] = endpoint;
  if (request.api_key) options["apiKey"] = *request.api_key;
  json::object models;
  if (request.model) {
    json::object entry;
    entry["name"] = *request.model;
    models[*request.model] = std::move(entry);
  }
  json::object s;
  s["npm"] = vocabulary(format).opencode;
  // Options and models are written even when empty: a request with no fields gives "options":{}
  // and "models":{}.
  s["options"] = std::move(options);
  s["models"] = std::move(models);
  return s;
}

Result<json::value> build_workbuddy_settings(const DeepLinkImportRequest& request) {
  VZ_TRY(std::string model, required_model(request, "workbuddy"));
  json::object entry;
  entry["id"] = model;
  entry["supportsToolCall"] = true;
  json::object s;
  s["vendor"] = request.name.value_or("");
  s["url"] = get_primary_endpoint(request);
  // This builder trims the key, where the others copy it as given: " sk-1 " is stored as "sk-1",
  // and a missing key as "".
  s["apiKey"] = request.api_key ? std::string(trim_unicode_whitespace(*request.api_key)) : std::string();
  s["models"] = json::array{std::move(entry)};
  return s;
}

}  // namespace vevodaz::deeplink
