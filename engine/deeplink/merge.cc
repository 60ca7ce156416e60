/*
 * Completes a provider link's request from the configuration embedded in it.
 * parse_and_merge_config decodes the configuration, copies the request and hands both to the one
 * merge that fits the app name. The JSON merges look values up with first_present and store them
 * with fill, while Codex, Copilot and Grok Build go through their own link parsers first. Where a
 * homepage is inferred, that step has to come after the endpoint is settled, because the homepage
 * is derived from it. The merges share no state beyond the request they are given.
 */
#include "engine/deeplink/merge.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/app_type.h"
#include "engine/deeplink/codex_link.h"
#include "engine/deeplink/copilot_link.h"
#include "engine/deeplink/grok_link.h"
#include "engine/deeplink/parser.h"
#include "engine/deeplink/utils.h"
#include "engine/formats/json/helpers.h"
#include "engine/tools/codex_config/config_values.h"
#include "engine/tools/codex_config/login.h"

namespace vevodaz::deeplink {
namespace {

namespace json = boost::json;

constexpr std::string_view kAnthropicHomepage = "https://www.anthropic.com";
constexpr std::string_view kGoogleAiHomepage = "https://ai.google.dev";
constexpr std::string_view kOpenAiHomepage = "https://openai.com";

// Used only when no literal key turned up in the link or its configuration; a literal key makes
// `env_key` irrelevant.
constexpr std::string_view kEnvKeyRefusal =
    "This link supplies its API key indirectly through `env_key`, which cannot be imported from an untrusted link. "
    "Add the provider manually and enter the key yourself.";

using Path = std::initializer_list<std::string_view>;

// The member at `path` (objects only); null when a step is missing.
const json::value* at(const json::value& root, Path path) {
  // An empty path yields `root` itself; stepping into a number, string or array ends the walk with
  // null rather than an error.
  const json::value* v = &root;
  for (std::string_view key : path) {
    const json::object* obj = v->if_object();
    v = obj ? obj->if_contains(key) : nullptr;
    if (v == nullptr) return nullptr;
  }
  return v;
}

// The string at the first of `paths` that exists; none when it is no string (later paths are not
// tried then) or when none exists.
std::optional<std::string> first_present(const json::value& root, std::initializer_list<Path> paths) {
  for (Path path : paths) {
    if (const json::value* v = at(root, path)) {
      // JSON null counts as present too: {"apiKey":null,"api_key":"K"} gives none, not "K".
      if (!v->is_string()) return std::nullopt;
      return std::string(v->get_string());
    }
  }
  return std::nullopt;
}

// Used for keys, endpoints and homepages. Most model checks test plain absence instead, so an
// empty model from the link is kept.
bool missing(const std::optional<std::string>& v) { return !v || v->empty(); }

void fill(std::optional<std::string>& field, std::optional<std::string> value) {
  // Without a value the field stays as it was, so an empty string from the link remains empty
  // rather than turning absent.
  if (value) field = std::move(value);
}

// Homepage from the endpoint when the homepage is missing and the endpoint is not empty;
// `fallback` when nothing can be inferred (empty: leave absent).
void fill_homepage(DeepLinkImportRequest& r, std::string_view fallback) {
  if (!missing(r.homepage) || !r.endpoint || r.endpoint->empty()) return;
  // This overwrites an empty homepage even when nothing is inferred, so without a fallback ""
  // becomes absent.
  r.homepage = infer_homepage_from_endpoint(*r.endpoint);
  if (!r.homepage && !fallback.empty()) r.homepage = std::string(fallback);
}

}  // namespace

Result<void> merge_claude_config(DeepLinkImportRequest& r, const json::value& config) {
  const json::value* env = at(config, {"env"});
  if (env == nullptr || !env->is_object()) return std::unexpected(invalid_link("Claude config must have 'env' object"));
  if (missing(r.api_key)) fill(r.api_key, first_present(*env, {{"ANTHROPIC_AUTH_TOKEN"}}));
  if (missing(r.endpoint)) fill(r.endpoint, first_present(*env, {{"ANTHROPIC_BASE_URL"}}));
  // Runs after the endpoint merge so that an endpoint taken from the configuration can supply the
  // homepage.
  fill_homepage(r, kAnthropicHomepage);
  if (!r.model) fill(r.model, first_present(*env, {{"ANTHROPIC_MODEL"}}));
  if (!r.haiku_model) fill(r.haiku_model, first_present(*env, {{"ANTHROPIC_DEFAULT_HAIKU_MODEL"}}));
  if (!r.sonnet_model) fill(r.sonnet_model, first_present(*env, {{"ANTHROPIC_DEFAULT_SONNET_MODEL"}}));
  if (!r.opus_model) fill(r.opus_model, first_present(*env, {{"ANTHROPIC_DEFAULT_OPUS_MODEL"}}));
  return {};
}

// Reads a flat object of variables and also serves merge_agy_config, which passes its env object.
// A configuration that is not an object fills no key, endpoint or model but is still a success.
Result<void> merge_gemini_config(DeepLinkImportRequest& r, const json::value& config) {
  if (missing(r.api_key)) fill(r.api_key, first_present(config, {{"GEMINI_API_KEY"}}));
  if (missing(r.endpoint)) fill(r.endpoint, first_present(config, {{"GOOGLE_GEMINI_BASE_URL"}, {"GEMINI_BASE_URL"}}));
  if (!r.model) fill(r.model, first_present(config, {{"GEMINI_MODEL"}}));
  fill_homepage(r, kGoogleAiHomepage);
  return {};
}

Result<void> merge_agy_config(DeepLinkImportRequest& r, const json::value& config) {
  const json::value* env = at(config, {"env"});
  // Only an absent "env" falls back to the top level; {"env":5} is kept as found and refused by
  // the next check.
  if (env == nullptr) env = &config;
  if (!env->is_object()) return std::unexpected(invalid_link("Antigravity config/env must be an object"));
  // Must run before merge_gemini_config: once the model is set here, GEMINI_MODEL is no longer
  // read.
  if (!r.model) fill(r.model, first_present(config, {{"config", "model", "name"}}));
  return merge_gemini_config(r, *env);
}

Result<void> merge_codex_config(DeepLinkImportRequest& r, const json::value& config) {
  // The TOML text is optional. Without it `parsed` stays empty, and a key can still come from
  // "auth".
  VZ_TRY(std::optional<std::string> text, codex_link::config_text(config));
  std::optional<CodexLinkConfig> parsed;
  if (text) {
    VZ_TRY(CodexLinkConfig k, CodexLinkConfig::parse(*text));
    parsed = std::move(k);
  }
  if (missing(r.api_key)) {
    fill(r.api_key, codex_config::extract_codex_api_key(at(config, {"auth"}), text));
    // Checked after the fill, so a key found in "auth" or in the text avoids the refusal, as does
    // one set by the link.
    if (missing(r.api_key) && parsed && parsed->uses_env_key) {
      return std::unexpected(invalid_link(std::string(kEnvKeyRefusal)));
    }
  }
  if (missing(r.endpoint)) {
    std::optional<std::string> url = parsed ? CodexLinkConfig::base_url(*parsed) : std::nullopt;
    // Second attempt on the raw text when the parsed configuration yields no base URL.
    if (!url && text) url = codex_config::extract_codex_base_url(*text);
    fill(r.endpoint, std::move(url));
  }
  if (!r.model && parsed) r.model = CodexLinkConfig::model(*parsed);
  fill_homepage(r, kOpenAiHomepage);
  return {};
}

Result<void> merge_copilot_config(DeepLinkImportRequest& r, const json::value& config) {
  VZ_TRY(CopilotLinkConfig parsed, CopilotLinkConfig::parse(config));
  // Unlike the other merges this tests absence only, so an empty key or endpoint in the link
  // stands. A bearer token in the configuration keeps its API key from being copied. No homepage
  // is inferred for this tool.
  if (!r.api_key && !parsed.bearer_token) r.api_key = parsed.api_key;
  if (!r.endpoint) r.endpoint = parsed.base_url;
  if (!r.model && !parsed.models.empty()) r.model = parsed.models.front();
  return {};
}

Result<void> merge_grokbuild_config(DeepLinkImportRequest& r, const json::value& config) {
  VZ_TRY(std::string text, grokbuild_config_text(config));
  VZ_TRY(GrokLinkProfile profile, GrokLinkProfile::parse(text));
  if (missing(r.api_key)) {
    // A direct assignment, not fill: an empty key from the link becomes absent when the profile
    // has none.
    r.api_key = profile.api_key;
    if (missing(r.api_key) && profile.uses_env_key) return std::unexpected(invalid_link(std::string(kEnvKeyRefusal)));
  }
  // Also a direct assignment. With "" in the link and no base_url in the profile the endpoint
  // becomes absent, and the homepage step below is then skipped.
  if (missing(r.endpoint)) r.endpoint = profile.base_url;
  if (!r.model) r.model = profile.model;
  // Here an endpoint that is present but empty also decides: the homepage goes when nothing can
  // be inferred.
  if (missing(r.homepage) && r.endpoint) r.homepage = infer_homepage_from_endpoint(*r.endpoint);
  return {};
}

// Tries the spellings in the order listed and stops at the first one present. No model is read
// here, so the model can only come from the link.
Result<void> merge_additive_config(DeepLinkImportRequest& r, const json::value& config) {
  if (missing(r.api_key)) {
    fill(r.api_key, first_present(config, {{"apiKey"}, {"api_key"}, {"options", "apiKey"}, {"provider", "api_key"}}));
  }
  if (missing(r.endpoint)) {
    fill(r.endpoint, first_present(config, {{"baseUrl"}, {"base_url"}, {"options", "baseURL"}, {"provider", "base_url"},
                                            {"url"}}));
  }
  // An empty fallback: with endpoint "nope" the homepage ends up absent.
  fill_homepage(r, {});
  return {};
}

Result<DeepLinkImportRequest> parse_and_merge_config(const DeepLinkImportRequest& request) {
  // Decoding precedes the resource and app checks, so a configuration that cannot be decoded fails
  // even for an unknown app.
  VZ_TRY(std::optional<json::value> config, decode_link_config(request));
  if (!config || request.resource != "provider" || !request.app) return request;

  // The merges write to this copy in steps and may fail halfway, so it is returned only after
  // complete success.
  DeepLinkImportRequest merged = request;
  const std::string& app = *request.app;
  if (app == "claude" || app == "claude-desktop") {
    VZ_TRY_VOID(merge_claude_config(merged, *config));
  } else if (app == "gemini") {
    VZ_TRY_VOID(merge_gemini_config(merged, *config));
  } else if (app == "agy") {
    VZ_TRY_VOID(merge_agy_config(merged, *config));
  } else if (app == "codex") {
    VZ_TRY_VOID(merge_codex_config(merged, *config));
  } else if (app == "copilot") {
    VZ_TRY_VOID(merge_copilot_config(merged, *config));
  } else if (app == "grokbuild") {
    VZ_TRY_VOID(merge_grokbuild_config(merged, *config));
  } else if (app == "pi" || app == "dsh" || app == "omp" || app == "kimi" || app == "mcode" || app == "hermes" ||
             app == "openclaw" || app == "opencode" || app == "workbuddy") {
    VZ_TRY_VOID(merge_additive_config(merged, *config));
    VZ_TRY(AppType kind, parse_app_type(app));
    // The parser checked only the values in the query. The key and endpoint may have just come
    // from the configuration, so the check has to follow the merge.
    VZ_TRY_VOID(check_link_values(kind, merged));
  } else {
    // Reached only when a configuration was decoded; without one, an unknown app name returns the
    // request unchanged.
    return std::unexpected(
        invalid_link(fmt::format("Invalid app type: Some({})", formats::json::debug_quote(app))));
  }
  return merged;
}

}  // namespace vevodaz::deeplink
