/*
 * Reads settings that describe a custom provider through flat COPILOT_* strings under "env" and
 * rebuilds them as a provider card with a list of models. The conversion declines settings that
 * already hold a provider object or lack a base URL, and returns none for them. The credentials
 * lookup tries the conversion first and falls back to the settings as given, so both forms go
 * through the same lookups. Everything works on its arguments and keeps no state between calls.
 */
#include "engine/tools/copilot_config/legacy.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz::copilot_config {
namespace {

namespace json = boost::json;

std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }
// The view points into the JSON string and is valid only while that string lives unchanged.
std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// One or more digits after an optional "+", below 2^64.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // A lone "+" leaves nothing and is refused by the next check; a "-" fails the digit test below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins report overflow instead of silently wrapping: 18446744073709551615 passes, one
    // more gives none.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// "Name: value" lines; a literal backslash-n separates lines as a line feed does. A later line
// with the same name replaces the earlier value in its place.
json::object parse_headers(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
      text.push_back('\n');
      ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  json::object headers;
  // The lines are views into the local text, which must therefore outlive the loop.
  std::string_view rest = text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = trim(line.substr(0, colon));
      // The split is at the first colon, so "X-Ref: a:b" keeps "a:b" as its value. A line with no
      // name is skipped, while an empty value is kept.
      if (!name.empty()) headers[name] = trim(line.substr(colon + 1));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return headers;
}

// Accepts null and non-objects and answers null, so lookups can be chained without checks between
// them.
const json::value* member(const json::value* v, std::string_view key) {
  const auto* obj = v ? v->if_object() : nullptr;
  return obj ? obj->if_contains(key) : nullptr;
}

std::string text_or_empty(const json::value* v) {
  return v && v->is_string() ? std::string(view(v->get_string())) : std::string();
}

}  // namespace

std::optional<json::value> convert_legacy_settings(const json::value& settings) {
  const auto* obj = settings.if_object();
  if (!obj) return std::nullopt;
  if (const auto* p = obj->if_contains("provider"); p && p->is_object()) return std::nullopt;
  const auto* env_value = obj->if_contains("env");
  const auto* env = env_value ? env_value->if_object() : nullptr;
  if (!env) return std::nullopt;
  // An absent, non-string or blank variable all read as none, so the code below has a single case
  // to handle.
  auto var = [env](std::string_view key) -> std::optional<std::string> {
    const auto* v = env->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string_view t = trim(view(v->get_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  auto base_url = var("COPILOT_PROVIDER_BASE_URL");
  // The base URL is what marks the settings as convertible; without it the other provider
  // variables are ignored.
  if (!base_url) return std::nullopt;

  json::object card;
  auto put = [&card](std::string_view key, const std::optional<std::string>& v) {
    if (v) card[key] = *v;
  };
  put("type", var("COPILOT_PROVIDER_TYPE"));
  put("wireApi", var("COPILOT_PROVIDER_WIRE_API"));
  put("transport", var("COPILOT_PROVIDER_TRANSPORT"));
  card["baseUrl"] = *base_url;
  put("apiKey", var("COPILOT_PROVIDER_API_KEY"));
  put("bearerToken", var("COPILOT_PROVIDER_BEARER_TOKEN"));
  if (auto version = var("COPILOT_PROVIDER_AZURE_API_VERSION")) card["azure"] = json::object{{"apiVersion", *version}};
  if (auto raw = var("COPILOT_PROVIDER_HEADERS")) {
    auto headers = parse_headers(*raw);
    // Text that yields no header leaves the member out instead of storing an empty object.
    if (!headers.empty()) card["headers"] = std::move(headers);
  }

  json::array models;
  const auto model_id = var("COPILOT_PROVIDER_MODEL_ID");
  const auto wire_model = var("COPILOT_PROVIDER_WIRE_MODEL");
  // The first one set wins: COPILOT_MODEL, then the model id, then the wire model. With "a", "a"
  // and "b" the entry gets id "a" and wireModel "b", and no modelId, since that would repeat the
  // id. With none set the list stays empty.
  std::optional<std::string> id = var("COPILOT_MODEL");
  if (!id) id = model_id;
  if (!id) id = wire_model;
  if (id) {
    json::object entry;
    entry["id"] = *id;
    if (wire_model && *wire_model != *id) entry["wireModel"] = *wire_model;
    if (model_id && *model_id != *id) entry["modelId"] = *model_id;
    for (auto [variable, key] : {std::pair{"COPILOT_PROVIDER_MAX_PROMPT_TOKENS", "maxPromptTokens"},
                                 std::pair{"COPILOT_PROVIDER_MAX_OUTPUT_TOKENS", "maxOutputTokens"}}) {
      if (auto text = var(variable)) {
        // A limit that is not a valid number is left out; it does not fail the conversion.
        if (auto n = parse_u64(*text)) entry[key] = *n;
      }
    }
    models.push_back(std::move(entry));
  }

  json::object out;
  out["provider"] = std::move(card);
  out["models"] = std::move(models);
  for (const auto& kv : *obj) {
    if (kv.key() != "env") out[kv.key()] = kv.value();
  }
  return json::value(std::move(out));
}

std::pair<std::string, std::string> usage_credentials(const json::value& settings) {
  auto converted = convert_legacy_settings(settings);
  // Binds without copying, so the converted value must stay alive as long as this reference is
  // used.
  const json::value& read = converted ? *converted : settings;
  const json::value* card = member(&read, "provider");
  if (!card || !card->is_object()) return {};
  std::string key = text_or_empty(member(card, "apiKey"));
  // The bearer token stands in when the API key is absent, not a string or empty.
  if (key.empty()) key = text_or_empty(member(card, "bearerToken"));
  return {text_or_empty(member(card, "baseUrl")), std::move(key)};
}

}  // namespace vevodaz::copilot_config
