/*
 * Checks the JSON of a provider entry rule by rule, stopping at the first broken one, and picks
 * the request URL out of such an entry. validate_provider runs check_common on the provider,
 * applies its own rules and then runs check_model on each model, which calls check_common again
 * with a wider list of APIs. check_common passes `compat` on to check_compat, and the discovery
 * object ends in check_type. Errors travel straight up through VZ_TRY_VOID, and code after a
 * passed check_common relies on the value being an object.
 */
#include "engine/tools/omp_config/validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz::omp_config {
namespace json = boost::json;
namespace {

using Texts = std::span<const std::string_view>;
using List = std::initializer_list<std::string_view>;

Result<void> fail() { return std::unexpected(invalid_provider()); }

// The view borrows the JSON text and is valid only while that value lives unchanged.
std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// The match is exact and case-sensitive, and a value that is not text, null included, is never in
// the list.
bool is_text_in(const json::value& v, Texts allowed) {
  if (!v.is_string()) return false;
  return std::find(allowed.begin(), allowed.end(), view(v.get_string())) != allowed.end();
}
// For a list written at the call site; the list lives until the call returns.
bool is_text_in(const json::value& v, List allowed) { return is_text_in(v, Texts(allowed.begin(), allowed.size())); }

bool is_non_empty_text(const json::value& v) { return v.is_string() && !v.get_string().empty(); }

// Boost.JSON keeps a number as one of three kinds, so all three are accepted. Large integers may
// be rounded in the conversion, which does not matter for the checks here: they ask only for
// presence, sign and finiteness.
std::optional<double> number(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// Above zero as a floating-point comparison, so NaN fails.
bool is_positive_number(const json::value& v) {
  auto n = number(v);
  return n && *n > 0.0;
}

// Present and not null, not false, not the empty text.
bool is_set(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return !v->get_string().empty();
  // Numbers, arrays and objects count as set whatever they hold, so "headers":{} is enough.
  return true;
}

bool text_is(const json::object& o, std::string_view key, std::string_view text) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() && view(v->get_string()) == text;
}

// Keys of a compatibility object that must be true or false when present.
constexpr std::array kCompatBooleans = {
    "supportsStore",         "supportsDeveloperRole",          "supportsReasoningEffort",
    "supportsUsageInStreaming", "requiresToolResultName",      "requiresMistralToolIds",
    "requiresAssistantAfterToolResult", "requiresThinkingAsText", "supportsStrictMode"};

constexpr std::string_view kMaxTokensFields[] = {"max_tokens", "max_completion_tokens"};
constexpr std::string_view kReasoningFields[] = {"reasoning", "reasoning_text", "reasoning_content"};
constexpr std::string_view kThinkingFormats[] = {"openai", "openrouter", "zai", "qwen", "qwen-chat-template"};
constexpr std::string_view kCacheControlFormats[] = {"anthropic"};
constexpr std::string_view kToolStrictModes[] = {"none", "all_strict"};
constexpr std::string_view kHealingPatterns[] = {"thinking", "kimi", "dsml", "qwen"};
constexpr std::string_view kPromptCacheModes[] = {"automatic", "explicit", "none"};
// Pairs each text key with its allowed values. The spans point at the arrays above, which have
// static storage and so outlive every use. A new key needs its own array and a row here.
constexpr std::pair<std::string_view, Texts> kCompatTexts[] = {
    {"maxTokensField", kMaxTokensFields},   {"reasoningContentField", kReasoningFields},
    {"thinkingFormat", kThinkingFormats},   {"cacheControlFormat", kCacheControlFormats},
    {"toolStrictMode", kToolStrictModes},   {"streamMarkupHealingPattern", kHealingPatterns},
    {"promptCacheMode", kPromptCacheModes},
};

constexpr std::string_view kDiscoveryTypes[] = {"proxy",     "ollama", "litellm", "llama.cpp", "lm-studio", "openai-models-list",
                                                "apple-foundation-models"};

// Checks one model of a provider. The provider is passed in because a model without its own `api`
// takes the provider's, which validate_provider has already checked against the chat list.
Result<void> check_model(const json::value& model, const json::object& provider) {
  const std::array<Texts, 2> lists = {kChatApis, kMediaApis};
  // Must come first: it refuses a model that is not an object, and get_object below needs one.
  VZ_TRY_VOID(check_common(model, lists));
  const json::object& m = model.get_object();
  const auto* id = m.if_contains("id");
  if (id == nullptr || !is_non_empty_text(*id)) return fail();
  if (!m.contains("api") && !provider.contains("api")) return fail();
  // An empty list passes, since only the items are checked.
  if (const auto* input = m.if_contains("input")) {
    if (!input->is_array()) return fail();
    for (const auto& item : input->get_array()) {
      if (!is_text_in(item, {"text", "image"})) return fail();
    }
  }
  // Fractions pass, so 0.5 is accepted while 0 and -1 are refused.
  for (std::string_view key : {"contextWindow", "maxTokens"}) {
    if (const auto* v = m.if_contains(key); v != nullptr && !is_positive_number(*v)) return fail();
  }
  if (const auto* cost = m.if_contains("cost")) {
    if (!cost->is_object()) return fail();
    // A cost object must give all four prices as numbers. Their sign is not checked, so zero and
    // negative prices pass.
    for (std::string_view key : {"input", "output", "cacheRead", "cacheWrite"}) {
      const auto* v = cost->get_object().if_contains(key);
      if (v == nullptr || !number(*v)) return fail();
    }
  }
  return {};
}

}  // namespace

namespace {
// The names live in arrays private to this file; the public spans below only refer to them, so a
// name added here reaches every check that uses the span.
constexpr std::string_view kChatApiNames[] = {
    "openai-completions",   "openai-responses",       "openai-codex-responses", "azure-openai-responses",
    "anthropic-messages",   "bedrock-converse-stream", "google-generative-ai",  "google-gemini-cli",
    "google-vertex",        "openrouter-decisions",   "openai-decisions",       "workers-ai-systemone",
    "typesafe"};

constexpr std::string_view kMediaApiNames[] = {
    "openai-images", "openrouter-images",  "xai-tts",          "openai-speech",
    "openai-embeddings", "openrouter-rerank", "openrouter-video", "openai-transcriptions"};
}  // namespace

// Both spans are built from constexpr arrays at compile time, so they are ready before any dynamic
// initialization in other files runs.
const std::span<const std::string_view> kChatApis = kChatApiNames;
const std::span<const std::string_view> kMediaApis = kMediaApiNames;

AppError invalid_provider() { return AppError::config("omp.errors.invalidProvider"); }

Result<void> check_compat(const json::value& value) {
  const auto* o = value.if_object();
  if (o == nullptr) return fail();
  // An absent key passes, but a null is a present value of the wrong type and fails.
  for (std::string_view key : kCompatBooleans) {
    if (const auto* v = o->if_contains(key); v != nullptr && !v->is_bool()) return fail();
  }
  for (const auto& [key, allowed] : kCompatTexts) {
    if (const auto* v = o->if_contains(key); v != nullptr && !is_text_in(*v, allowed)) return fail();
  }
  if (const auto* map = o->if_contains("reasoningEffortMap")) {
    if (!map->is_object()) return fail();
    // Only these effort names are checked, and their values may be any text. With
    // {"high":"h","custom":1} the entry passes because "custom" is not looked at.
    for (std::string_view key : {"minimal", "low", "medium", "high", "xhigh", "max"}) {
      if (const auto* v = map->get_object().if_contains(key); v != nullptr && !v->is_string()) return fail();
    }
  }
  return {};
}

Result<void> check_common(const json::value& value, std::span<const Texts> api_lists) {
  const auto* o = value.if_object();
  if (o == nullptr) return fail();
  for (std::string_view key : {"baseUrl", "apiKey"}) {
    if (const auto* v = o->if_contains(key); v != nullptr && !is_non_empty_text(*v)) return fail();
  }
  if (const auto* api = o->if_contains("api")) {
    // One matching list is enough. An `api` that is not text matches none and fails here too.
    if (std::none_of(api_lists.begin(), api_lists.end(), [&](Texts list) { return is_text_in(*api, list); })) {
      return fail();
    }
  }
  if (const auto* headers = o->if_contains("headers")) {
    if (!headers->is_object()) return fail();
    for (const auto& member : headers->get_object()) {
      if (!member.value().is_string()) return fail();
    }
  }
  if (const auto* compat = o->if_contains("compat")) {
    VZ_TRY_VOID(check_compat(*compat));
    // check_compat has just shown that `compat` is an object, so get_object is valid. The check
    // goes one level down: a `whenThinking` inside this one is not looked at.
    if (const auto* thinking = compat->get_object().if_contains("whenThinking")) VZ_TRY_VOID(check_compat(*thinking));
  }
  return {};
}

Result<void> check_type(const json::object& discovery) {
  if (const auto* v = discovery.if_contains("injectV1"); v != nullptr && !v->is_bool()) return fail();
  if (const auto* v = discovery.if_contains("timeoutMs")) {
    auto n = number(*v);
    // The order matters: `n` is empty for a value that is not a number and must be tested before
    // it is read. The finiteness test refuses infinity, which is above zero.
    if (!n || !std::isfinite(*n) || !(*n > 0.0)) return fail();
  }
  return {};
}

Result<void> validate_provider(std::string_view key, const json::value& value) {
  // The trim covers Unicode spaces, so a key made of U+3000 counts as blank.
  if (trim_unicode_whitespace(key).empty()) return fail();
  // A provider may name chat APIs only; media APIs are accepted on its models.
  const std::array<Texts, 1> chat = {kChatApis};
  VZ_TRY_VOID(check_common(value, chat));
  const json::object& o = value.get_object();
  if (const auto* auth = o.if_contains("auth"); auth != nullptr && !is_text_in(*auth, {"apiKey", "oauth", "none"})) {
    return fail();
  }
  for (std::string_view key_name : {"authHeader", "disableStrictTools"}) {
    if (const auto* v = o.if_contains(key_name); v != nullptr && !v->is_bool()) return fail();
  }
  const auto* models = o.if_contains("models");
  if (models != nullptr && !models->is_array()) return fail();
  // An empty `models` array is treated like an absent one and takes the other branch.
  if (models != nullptr && !models->get_array().empty()) {
    // The URL must stand on the provider itself; one given by a model does not replace it.
    if (!o.contains("baseUrl")) return fail();
    // "auth":"apiKey" does not stand in for the key, so it fails without an `apiKey`.
    if (!o.contains("apiKey") && !text_is(o, "auth", "oauth") && !text_is(o, "auth", "none")) return fail();
    for (const auto& model : models->get_array()) VZ_TRY_VOID(check_model(model, o));
  } else {
    // Without models the entry must set something. Auth "none" counts, but "oauth" alone does not,
    // and neither does `api` alone, which is missing from the list below.
    bool sets_something = text_is(o, "auth", "none");
    for (std::string_view k : {"baseUrl", "headers", "apiKey", "compat", "disableStrictTools", "guardrailIdentifier",
                               "requestMetadata", "remoteCompaction", "discovery"}) {
      sets_something = sets_something || is_set(o, k);
    }
    // Unlike the keys above, an empty object does not count here.
    if (const auto* overrides = o.if_contains("modelOverrides")) {
      sets_something = sets_something || (overrides->is_object() && !overrides->get_object().empty());
    }
    if (!sets_something) return fail();
  }
  if (const auto* discovery = o.if_contains("discovery")) {
    const auto* d = discovery->if_object();
    if (d == nullptr) return fail();
    const auto* type = d->if_contains("type");
    if (type == nullptr || !is_text_in(*type, kDiscoveryTypes)) return fail();
    // Safe to read as text because the list check above has passed; the view points into `value`,
    // which outlives it.
    const std::string_view type_text = view(type->get_string());
    // "proxy" works without an `api` but refuses `injectV1` altogether, even false. Other types
    // need an `api` on the provider, and only "openai-models-list" may carry `injectV1`.
    if (type_text == "proxy") {
      if (d->contains("injectV1")) return fail();
    } else {
      if (!o.contains("api")) return fail();
      if (d->contains("injectV1") && type_text != "openai-models-list") return fail();
    }
    VZ_TRY_VOID(check_type(*d));
  }
  return {};
}

Result<std::string> provider_base_url(const json::value& value) {
  const auto* o = value.if_object();
  if (o == nullptr) return std::unexpected(invalid_provider());
  // An empty or non-text `baseUrl` is not an error here; the search moves on to the models.
  if (const auto* v = o->if_contains("baseUrl"); v != nullptr && is_non_empty_text(*v)) {
    return std::string(view(v->get_string()));
  }
  if (const auto* models = o->if_contains("models"); models != nullptr && models->is_array()) {
    for (const auto& model : models->get_array()) {
      const auto* m = model.if_object();
      // Malformed models are skipped, not refused, because this function does not require a
      // validated entry.
      if (m == nullptr) continue;
      if (const auto* v = m->if_contains("baseUrl"); v != nullptr && is_non_empty_text(*v)) {
        return std::string(view(v->get_string()));
      }
    }
  }
  return std::unexpected(AppError::invalid_input("Oh My Pi provider has no request URL"));
}

}  // namespace vevodaz::omp_config
