/*
 * Decides whether a tool's settings hold the proxy placeholder key, either in a settings document
 * handed in or in the tool's live files read during the call. Both general entry points switch on
 * the app and end in the same per-tool checks, which walk the JSON through null-tolerant lookups.
 * Whatever needs a tool's own file format or the database goes through the reader slots, so a
 * check tests a slot before calling it. A failed read, a wrong JSON type or an empty slot comes
 * out as false.
 */
#include "engine/services/proxy/placeholder.h"

#include <filesystem>

#include <filesystem>
#include <system_error>

#include <boost/json/object.hpp>

#include "engine/core/config_json.h"
#include "engine/core/proxy_placeholder.h"
#include "engine/services/provider/codex/direct.h"
#include "engine/settings/claude_paths.h"
#include "engine/tools/codex_config/files.h"
#include "engine/tools/codex_config/login.h"
#include "engine/tools/codex_config/predicates.h"
#include "engine/tools/gemini_config.h"
#include "engine/tools/grok_config.h"
#include "engine/tools/gemini_config.h"
#include "engine/tools/grok_config.h"

namespace vevodaz::services::proxy {
namespace {

namespace json = boost::json;

// The result points into `v` and is valid only while `v` lives unchanged. A value that is not an
// object gives null, as a missing key does, so callers need one test for both.
const json::value* member(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

bool is_placeholder_string(const json::value* v) {
  return v && v->is_string() && is_proxy_placeholder(v->get_string());
}

// The view borrows the string inside `settings`; a caller that reads live files must keep the
// document in a local while it uses the text.
std::optional<std::string_view> config_text(const json::value& settings) {
  const auto* config = member(settings, "config");
  if (!config || !config->is_string()) return std::nullopt;
  return std::string_view(config->get_string());
}

bool gemini_env_has_placeholder(const json::value& settings) {
  const auto* env = member(settings, "env");
  return env && env->is_object() && is_placeholder_string(member(*env, "GEMINI_API_KEY"));
}

bool grok_has_placeholder(const json::value& settings, const PlaceholderReaders& readers) {
  const auto text = config_text(settings);
  if (!text || !readers.grok_has_proxy_placeholder) return false;
  return readers.grok_has_proxy_placeholder(*text, kProxyPlaceholderKey);
}

}  // namespace

const PlaceholderReaders& default_placeholder_readers() {
  // Built once, on the first call; C++ makes that initialisation thread-safe. The reference can
  // then serve as a default argument without dangling.
  static const PlaceholderReaders readers = [] {
    PlaceholderReaders r;
    r.read_codex_live_settings = [] { return codex_config::read_codex_live_settings(); };
    r.extract_codex_experimental_bearer_token = [](std::string_view text) {
      return codex_config::extract_codex_experimental_bearer_token(text);
    };
    r.codex_config_has_official_proxy_route = [](std::string_view text) {
      return codex_config::codex_config_has_official_proxy_route(text);
    };
    r.codex_routes_official_to_proxy = [](database::Database& db, std::string_view text) {
      return provider::codex_direct::routes_official_to_proxy(db, text);
    };
    r.read_gemini_env = []() -> std::optional<json::value> {
      // A missing file and a failed read both end as nullopt, which the live check takes as no
      // placeholder.
      if (!std::filesystem::exists(gemini_config::get_gemini_env_path())) return std::nullopt;
      auto env = gemini_config::read_gemini_env();
      if (!env) return std::nullopt;
      return gemini_config::env_to_json(*env);
    };
    r.read_grok_live_settings = [] { return grok_config::read_grok_live_settings(); };
    r.grok_has_proxy_placeholder = [](std::string_view text, std::string_view key) {
      return grok_config::has_proxy_placeholder(text, key);
    };
    return r;
  }();
  return readers;
}

bool is_claude_live_taken_over(const json::value& settings) {
  const auto* env = member(settings, "env");
  if (!env || !env->is_object()) return false;
  // One match is enough: a real key in "ANTHROPIC_API_KEY" does not outweigh the placeholder in
  // "ANTHROPIC_AUTH_TOKEN".
  for (std::string_view key : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_KEY"}) {
    if (is_placeholder_string(member(*env, key))) return true;
  }
  return false;
}

// The three signs are tried in turn and the first hit decides. The auth check stands before the
// config text is fetched, so a document with the placeholder in auth and no "config" still gives
// true.
bool is_codex_live_taken_over(const json::value& settings, const PlaceholderReaders& readers) {
  if (const auto* auth = member(settings, "auth"); auth && auth->is_object()) {
    if (is_placeholder_string(member(*auth, "OPENAI_API_KEY"))) return true;
  }
  const auto text = config_text(settings);
  if (!text) return false;
  if (readers.extract_codex_experimental_bearer_token) {
    const auto token = readers.extract_codex_experimental_bearer_token(*text);
    if (token && is_proxy_placeholder(*token)) return true;
  }
  // The slot is tested first because calling an empty std::function throws.
  return readers.codex_config_has_official_proxy_route && readers.codex_config_has_official_proxy_route(*text);
}

// Works on the given document alone. A Codex configuration recognised only through the database
// lookup is therefore found by live_has_proxy_placeholder and not here.
bool config_has_proxy_placeholder(AppType app, const json::value& settings, const PlaceholderReaders& readers) {
  switch (app) {
    case AppType::Claude: return is_claude_live_taken_over(settings);
    case AppType::Codex: return is_codex_live_taken_over(settings, readers);
    case AppType::Gemini: return gemini_env_has_placeholder(settings);
    case AppType::GrokBuild: return grok_has_placeholder(settings, readers);
    default: return false;
  }
}

bool live_has_proxy_placeholder(AppType app, database::Database* db, const PlaceholderReaders& readers) {
  switch (app) {
    case AppType::Claude: {
      auto root = config::read_json_file<json::value>(config::get_claude_settings_path());
      if (!root) return false;
      if (root->is_null()) return false;  // an empty document holds no key
      if (!root->is_object()) return false;
      return is_claude_live_taken_over(*root);
    }
    case AppType::Codex: {
      if (!readers.read_codex_live_settings) return false;
      auto settings = readers.read_codex_live_settings();
      if (!settings) return false;
      if (is_codex_live_taken_over(*settings, readers)) return true;
      const auto text = config_text(*settings);
      // The database is asked last, once the document alone has given no sign. A null `db` ends in
      // false here, before the pointer is dereferenced below.
      if (!text || !db || !readers.codex_routes_official_to_proxy) return false;
      return readers.codex_routes_official_to_proxy(*db, *text);
    }
    case AppType::Gemini: {
      if (!readers.read_gemini_env) return false;
      auto env = readers.read_gemini_env();
      return env && gemini_env_has_placeholder(*env);
    }
    case AppType::GrokBuild: {
      if (!readers.read_grok_live_settings) return false;
      auto settings = readers.read_grok_live_settings();
      return settings && grok_has_placeholder(*settings, readers);
    }
    default: return false;
  }
}

}  // namespace vevodaz::services::proxy
