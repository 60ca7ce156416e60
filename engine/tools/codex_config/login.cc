#include "engine/tools/codex_config/login.h"

#include <array>

#include <boost/json/object.hpp>

#include "engine/core/proxy_placeholder.h"
#include "engine/core/toml_cache.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/text/base64.h"
#include "engine/tools/codex_config/config_values.h"
#include "engine/tools/codex_config/toml_values.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;
using formats::text::Base64Alphabet;
using formats::text::Base64Padding;

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }
std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }

const json::value* member(const json::object& obj, std::string_view key) { return obj.if_contains(key); }

// Present and not null.
const json::value* present(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

bool string_with_content(const json::value* v) { return v && v->is_string() && !trim(view(v->get_string())).empty(); }

bool has_content_at(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v && json_has_content(*v);
}

// A token in "tokens": an id_token, access_token or refresh_token with content.
bool tokens_have_token(const json::object& auth) {
  const json::value* tokens = auth.if_contains("tokens");
  const json::object* obj = tokens ? tokens->if_object() : nullptr;
  if (!obj) return false;
  return has_content_at(*obj, "id_token") || has_content_at(*obj, "access_token") ||
         has_content_at(*obj, "refresh_token");
}

bool api_key_test(const json::object& auth) { return string_with_content(auth.if_contains("OPENAI_API_KEY")); }

// One unpadded base64url JSON part of a JWT, and the string with content at `claim`.
std::optional<std::string_view> jwt_claim(std::string_view part, std::string_view claim, json::value& holder) {
  auto bytes = formats::text::base64_decode(part, Base64Alphabet::kUrlSafe, Base64Padding::kForbidden);
  if (!bytes) return std::nullopt;
  auto parsed = formats::json::parse(*bytes);
  if (!parsed) return std::nullopt;
  holder = std::move(*parsed);
  const json::object* obj = holder.if_object();
  const json::value* v = obj ? obj->if_contains(claim) : nullptr;
  if (!string_with_content(v)) return std::nullopt;
  return view(v->get_string());
}

bool only_keys(const json::object& obj, std::initializer_list<std::string_view> allowed) {
  for (const auto& entry : obj) {
    bool known = false;
    for (std::string_view key : allowed) known = known || entry.key() == key;
    if (!known) return false;
  }
  return true;
}

}  // namespace

bool json_has_content(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return true;
    case json::kind::string:
      return !trim(view(value.get_string())).empty();
    case json::kind::array:
      return !value.get_array().empty();
    case json::kind::object:
      return !value.get_object().empty();
  }
  return false;
}

bool codex_auth_has_login_material(const json::value& auth) {
  const json::object* obj = auth.if_object();
  if (!obj) return false;
  for (const auto& entry : *obj) {
    if (entry.key() == "auth_mode") continue;
    if (entry.key() == "OPENAI_API_KEY") {
      if (string_with_content(&entry.value())) return true;
      continue;
    }
    if (json_has_content(entry.value())) return true;
  }
  return false;
}

bool codex_auth_has_openai_account_material(const json::value& auth) {
  const json::object* obj = auth.if_object();
  if (!obj) return false;
  if (const json::value* mode = present(*obj, "auth_mode")) {
    if (!mode->is_string()) return false;
    const std::string_view text = view(mode->get_string());
    if (text == "apikey") return api_key_test(*obj);
    if (text == "chatgpt" || text == "chatgptAuthTokens") return tokens_have_token(*obj);
    if (text == "agentIdentity") return has_content_at(*obj, "agent_identity");
    if (text == "personalAccessToken") return has_content_at(*obj, "personal_access_token");
    return false;
  }
  if (const json::value* pat = present(*obj, "personal_access_token")) return json_has_content(*pat);
  if (present(*obj, "bedrock_api_key") || present(*obj, "bedrock_access_keys")) return false;
  if (present(*obj, "OPENAI_API_KEY")) return api_key_test(*obj);
  return tokens_have_token(*obj);
}

bool codex_auth_has_credential_login_material(const json::value& auth) {
  const json::object* obj = auth.if_object();
  if (!obj) return false;
  return has_content_at(*obj, "personal_access_token") || has_content_at(*obj, "agent_identity") ||
         has_content_at(*obj, "bedrock_api_key") || tokens_have_token(*obj);
}

std::optional<std::string> extract_codex_id_token_subject(std::string_view id_token) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = id_token.find('.', start);
    const std::string_view part = id_token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == parts.size()) return std::nullopt;  // a fourth part
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return std::nullopt;
  json::value header, payload;
  if (!jwt_claim(parts[0], "alg", header)) return std::nullopt;
  auto sub = jwt_claim(parts[1], "sub", payload);
  if (!sub) return std::nullopt;
  return std::string(trim(*sub));
}

std::optional<std::string> extract_codex_auth_user_identity(const json::value& auth) {
  const json::object* obj = auth.if_object();
  if (!obj) return std::nullopt;
  const json::value* tokens = member(*obj, "tokens");
  const json::object* tokens_obj = tokens ? tokens->if_object() : nullptr;
  const json::value* id_token = tokens_obj ? tokens_obj->if_contains("id_token") : nullptr;
  if (!id_token || !id_token->is_string()) return std::nullopt;
  auto subject = extract_codex_id_token_subject(view(id_token->get_string()));
  if (!subject) return std::nullopt;
  return "sub:" + *subject;
}

std::optional<std::string> extract_codex_managed_oauth_account_id(const json::value& auth) {
  const json::object* obj = auth.if_object();
  if (!obj || !only_keys(*obj, {"tokens", "auth_mode", "last_refresh", "OPENAI_API_KEY"})) return std::nullopt;
  const json::value* mode = obj->if_contains("auth_mode");
  if (!mode || !mode->is_string() || view(mode->get_string()) != "chatgpt") return std::nullopt;
  if (const json::value* key = present(*obj, "OPENAI_API_KEY")) {
    if (!key->is_string() || !is_proxy_placeholder(view(key->get_string()))) return std::nullopt;
  }
  const json::value* tokens = obj->if_contains("tokens");
  const json::object* t = tokens ? tokens->if_object() : nullptr;
  if (!t || !only_keys(*t, {"id_token", "account_id", "access_token", "refresh_token"})) return std::nullopt;
  const json::value* account = t->if_contains("account_id");
  if (!string_with_content(account) || !string_with_content(t->if_contains("access_token"))) return std::nullopt;
  return std::string(trim(view(account->get_string())));
}

json::value codex_managed_oauth_auth_value(std::string_view chatgpt_account_id, std::string_view access_token,
                                           std::optional<std::string_view> id_token, std::string_view refresh_token,
                                           std::string_view last_refresh) {
  json::object tokens;
  if (id_token) tokens["id_token"] = *id_token;
  tokens["access_token"] = access_token;
  tokens["refresh_token"] = refresh_token;
  tokens["account_id"] = chatgpt_account_id;
  json::object out;
  out["auth_mode"] = "chatgpt";
  out["OPENAI_API_KEY"] = nullptr;
  out["tokens"] = std::move(tokens);
  out["last_refresh"] = last_refresh;
  return out;
}

std::optional<std::string> extract_codex_experimental_bearer_token(std::string_view config_text) {
  constexpr std::string_view kKey = "experimental_bearer_token";
  // The proxy calls this for every request of a Codex provider: no mention, no parse.
  if (!mentions_key(config_text, kKey)) return std::nullopt;
  auto doc = parse_toml_shared(config_text);
  if (!doc) return std::nullopt;
  return extract_codex_experimental_bearer_token(*doc);
}

std::optional<std::string> extract_codex_experimental_bearer_token(const toml::table& config) {
  constexpr std::string_view kKey = "experimental_bearer_token";
  constexpr std::string_view kBuiltInProviders[] = {"openai", "ollama", "lmstudio", "amazon-bedrock",
                                                    "amazon-bedrock-runtime"};
  const toml::node* chosen = config.get(kKey);
  if (const auto* id_text = config.get_as<std::string>("model_provider")) {
    const std::string_view id = trim(id_text->get());
    bool built_in = false;
    for (std::string_view b : kBuiltInProviders) built_in = built_in || id == b;
    if (!id.empty() && !built_in) {
      const auto* providers = config.get_as<toml::table>("model_providers");
      const auto* table = providers ? providers->get_as<toml::table>(id) : nullptr;
      const toml::node* own = table ? table->get(kKey) : nullptr;
      if (own && own->is_string()) chosen = own;
    }
  }
  if (!chosen || !chosen->is_string()) return std::nullopt;
  const std::string_view token = trim(chosen->as_string()->get());
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> extract_codex_api_key(const json::value* auth, std::optional<std::string_view> config_text) {
  const json::object* obj = auth ? auth->if_object() : nullptr;
  if (const json::value* key = obj ? obj->if_contains("OPENAI_API_KEY") : nullptr; key && key->is_string()) {
    const std::string_view trimmed = trim(view(key->get_string()));
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (config_text) return extract_codex_experimental_bearer_token(*config_text);
  return std::nullopt;
}

std::pair<std::string, std::string> usage_credentials(const json::value& settings) {
  const json::object* obj = settings.if_object();
  if (!obj) return {};
  const json::value* auth = obj->if_contains("auth");
  if (const json::value* config = obj->if_contains("config")) {
    std::optional<std::string_view> text;
    if (config->is_string()) text = view(config->get_string());
    return {text ? extract_codex_base_url(*text).value_or("") : std::string(),
            extract_codex_api_key(auth, text).value_or("")};
  }
  const json::object* auth_obj = auth ? auth->if_object() : nullptr;
  const json::value* key = auth_obj ? auth_obj->if_contains("OPENAI_API_KEY") : nullptr;
  if (!key || !key->is_string()) return {};
  return {std::string(), std::string(trim(view(key->get_string())))};
}

}  // namespace vevodaz::codex_config
