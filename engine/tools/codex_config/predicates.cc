/*
 * Answers yes/no questions about a Codex provider by normalising text or parsing it as TOML, then
 * comparing the result with fixed names, hosts and table shapes. The read-only questions go
 * through parse_config_toml or helpers from the sibling headers, while the strip functions use the
 * editable tomldoc Document, so that two entries can be taken out and the rest rendered again. No
 * state is kept between calls. The settings variant only wraps the text variant and writes back a
 * changed result.
 */
#include "engine/tools/codex_config/predicates.h"

#include <algorithm>
#include <charconv>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/tools/codex_config/config_values.h"
#include "engine/tools/codex_config/toml_values.h"
#include "engine/tools/codex_config/url_host.h"
#include "engine/tools/grok_config.h"

namespace vevodaz::codex_config {
namespace {

using formats::tomldoc::Document;
using formats::tomldoc::Item;

constexpr std::string_view kChatNames[] = {"chat",           "openai_chat",      "openai-chat",
                                           "chat_completions", "chat-completions", "openai_chat_completions"};
constexpr std::string_view kAnthropicNames[] = {"claude", "messages", "anthropic", "anthropic_messages",
                                                "anthropic-messages"};
constexpr std::string_view kWebSearchRejectingFamilies[] = {"mimo", "longcat", "minimax", "qwen3-coder", "glm"};
constexpr std::string_view kOldOfficialRouteId = "vevodaz-official";

// Works on the bytes A to Z alone, so the result does not depend on the locale and multi-byte
// UTF-8 sequences pass through untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The array is taken by reference so that N is deduced and tables of different lengths share this
// code. The whole name must match: "openai-chat-completions" is not found although "openai-chat"
// is listed.
template <std::size_t N>
bool names_one_of(std::string_view text, const std::string_view (&names)[N]) {
  const std::string name = lower_ascii(trim_unicode_whitespace(text));
  if (name.empty()) return false;
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Trimmed, every trailing "/" removed.
std::string_view bare_url(std::string_view url) {
  url = trim_unicode_whitespace(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

bool is_chat_wire_api(std::string_view text) { return names_one_of(text, kChatNames); }
bool is_anthropic_wire_api(std::string_view text) { return names_one_of(text, kAnthropicNames); }

bool codex_model_rejects_web_search(std::string_view model) {
  const std::string name = lower_ascii(trim_unicode_whitespace(model));
  if (name.size() < 3) return false;
  const std::size_t slash = name.rfind('/');
  // For "vendor/MiniMax-M2.5" this is "minimax-m2.5", so a vendor segment such as "glm/" does not
  // count. The view points into `name`, which must outlive it.
  const std::string_view last = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
  return std::any_of(std::begin(kWebSearchRejectingFamilies), std::end(kWebSearchRejectingFamilies),
                     [&](std::string_view family) { return last.starts_with(family); });
}

bool codex_native_gateway_rejects_web_search(std::string_view config_text) {
  // The gateway is asked first because a listed host settles the answer whatever the model is; the
  // model name matters only for other hosts or when no URL is found.
  if (const auto url = extract_codex_base_url(config_text);
      url && codex_url_host_matches_any(*url, kWebSearchRejectingGateways)) {
    return true;
  }
  const auto model = codex_top_level_model(config_text);
  return model && codex_model_rejects_web_search(*model);
}

bool codex_disables_web_search(const boost::json::value& settings, std::string_view config_text,
                               CodexCatalogToolProfile profile) {
  switch (profile) {
    case CodexCatalogToolProfile::Classic:
      return false;
    case CodexCatalogToolProfile::Native:
      // The catalog test comes first, so without catalog entries the config text is not examined
      // at all.
      return !codex_catalog_model_specs(settings).empty() && codex_native_gateway_rejects_web_search(config_text);
    case CodexCatalogToolProfile::ClassicNoOfficial:
    case CodexCatalogToolProfile::NativeNoOfficial:
      return true;
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new profile is left unhandled.
  return false;
}

bool is_proxy_base_url(std::string_view url, std::string_view host, std::uint16_t port) {
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  const std::string prefix = bracket ? fmt::format("http://[{}]:", host) : fmt::format("http://{}:", host);
  // The length test keeps the unsigned subtraction on the next line from wrapping.
  if (!url.starts_with(prefix) || !url.ends_with("/v1") || url.size() < prefix.size() + 3) return false;
  const std::string_view digits = url.substr(prefix.size(), url.size() - prefix.size() - 3);
  // The port is compared as text, so a URL port with a leading zero does not equal the same
  // number.
  if (port != 0) return digits == std::to_string(port);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool codex_config_has_official_proxy_route(std::string_view config_text) {
  // A text without the id is answered without parsing. A mention alone proves nothing, since it
  // may sit in a comment, so the parsed value decides below.
  if (!mentions_key(config_text, kOldOfficialRouteId)) return false;
  const auto doc = parse_config_toml(config_text);
  const auto* id = doc ? doc->get_as<std::string>("model_provider") : nullptr;
  return id && id->get() == kOldOfficialRouteId;
}

bool codex_config_routes_official_to_proxy(std::string_view config_text, std::string_view host, std::uint16_t port) {
  const auto doc = parse_config_toml(config_text);
  if (!doc) return false;
  const auto* id = doc->get_as<std::string>("model_provider");
  // get_as gives null both for a missing key and for a value of another type, which is why both
  // cases are treated like "openai" here.
  if (!id || id->get() == "openai") {
    const auto* url = doc->get_as<std::string>("openai_base_url");
    return url && is_proxy_base_url(bare_url(url->get()), host, port);
  }
  if (id->get() != "custom") return false;
  const auto* providers = doc->get_as<toml::table>("model_providers");
  const auto* custom = providers ? providers->get_as<toml::table>("custom") : nullptr;
  if (!custom) return false;
  const auto* requires_auth = custom->get_as<bool>("requires_openai_auth");
  const auto* url = custom->get_as<std::string>("base_url");
  return requires_auth && requires_auth->get() && url && is_proxy_base_url(bare_url(url->get()), host, port);
}

bool table_matches_codex_unified_official_provider(const Item& table) {
  // Four entries in total plus four distinct keys checked below make the match exact; one more
  // key, such as base_url, already fails here.
  if (!table.is_table_like() || table.size() != 4) return false;
  const auto text_is = [&](std::string_view key, std::string_view value) {
    const Item* v = table.get(key);
    return v && v->as_string() && *v->as_string() == value;
  };
  const auto is_true = [&](std::string_view key) {
    const Item* v = table.get(key);
    return v && v->as_bool() && *v->as_bool();
  };
  return text_is("name", "OpenAI") && is_true("requires_openai_auth") && is_true("supports_websockets") &&
         text_is("wire_api", "responses");
}

Result<std::string> strip_codex_unified_session_bucket(std::string_view config_text) {
  // Leaving before the parse means that a text which is not TOML, but does not name the key
  // either, comes back as it is instead of as an error.
  if (!mentions_key(config_text, "model_provider")) return std::string(config_text);
  auto doc = Document::parse(config_text);
  if (!doc) {
    return std::unexpected(
        AppError::message(fmt::format("Invalid Codex config.toml: {}", grok_config::parse_error_text(doc.error()))));
  }
  const Item* id = doc->get({"model_provider"});
  const Item* providers = doc->get({"model_providers"});
  // is_table is narrower than the is_table_like test in the matcher, and this is where inline
  // tables drop out.
  const Item* custom = providers && providers->is_table() ? providers->get("custom") : nullptr;
  if (!id || !id->as_string() || *id->as_string() != "custom" || !custom || !custom->is_table() ||
      !table_matches_codex_unified_official_provider(*custom)) {
    return std::string(config_text);
  }
  // Both removals take out keys the parser just read; a failure means the text would not mean
  // what is asked, and then the text is left as it is.
  if (!doc->remove({"model_provider"}) || !doc->remove({"model_providers", "custom"})) return std::string(config_text);
  // Looked up again after the removals, because the question is what is left now: another
  // provider's table keeps model_providers in place.
  if (const Item* left = doc->get({"model_providers"}); left && left->size() == 0) {
    if (!doc->remove({"model_providers"})) return std::string(config_text);
  }
  return doc->render();
}

Result<void> strip_codex_unified_session_bucket_from_settings(boost::json::value& settings) {
  boost::json::object* o = settings.if_object();
  boost::json::value* config = o ? o->if_contains("config") : nullptr;
  if (!config || !config->is_string()) return {};
  const std::string_view text = config->get_string();
  // An error returns from here, before anything is written. `text` still views the string inside
  // settings, so the comparison has to come before the assignment.
  VZ_TRY(std::string stripped, strip_codex_unified_session_bucket(text));
  if (stripped != text) *config = stripped;
  return {};
}

}  // namespace vevodaz::codex_config
