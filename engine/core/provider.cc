/*
 * Digs a base URL and API key out of a provider's settings document and turns a stored multiplier
 * text into a bounded decimal. A credential lookup asks the reader registered for the tool kind
 * first and falls back to the layouts in raw_credentials; trailing slashes are then cut for both
 * routes. Readers sit in process-wide atomic slots, so a kind without a layout here gives empty
 * texts until its reader is installed.
 */
#include "engine/core/provider.h"

#include <array>
#include <atomic>

#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz {
namespace {

namespace json = boost::json;

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

const json::value* member(const json::value* v, std::string_view key) {
  const auto* obj = v ? v->if_object() : nullptr;
  return obj ? obj->if_contains(key) : nullptr;
}

// The string at `parent`.`key` taken as is; empty when missing or not a string.
std::string text_at(const json::value& doc, std::string_view parent, std::string_view key) {
  const auto* v = member(member(&doc, parent), key);
  return v && v->is_string() ? std::string(view(v->get_string())) : std::string();
}
std::string text_at(const json::value& doc, std::string_view key) {
  const auto* v = member(&doc, key);
  return v && v->is_string() ? std::string(view(v->get_string())) : std::string();
}

// The first candidate key of the object at `parent` holding a non-empty string.
std::string first_non_empty(const json::value& doc, std::string_view parent, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    std::string s = text_at(doc, parent, key);
    if (!s.empty()) return s;
  }
  return {};
}

// WorkBuddy: the top-level key when a non-empty string, else the first model's.
std::string workbuddy_value(const json::value& doc, std::string_view key) {
  std::string top = text_at(doc, key);
  if (!top.empty()) return top;
  const auto* models = member(&doc, "models");
  if (models && models->is_array() && !models->get_array().empty()) return text_at(models->get_array()[0], key);
  return {};
}

constexpr std::size_t kAppSlots = kAllAppTypes.size();
// The slots start out null and are built on first use, so a reader may be registered even while
// other static objects are still being set up.
std::array<std::atomic<provider::UsageCredentialReader>, kAppSlots>& reader_slots() {
  static std::array<std::atomic<provider::UsageCredentialReader>, kAppSlots> slots{};
  return slots;
}

std::pair<std::string, std::string> raw_credentials(const json::value& doc, AppType app,
                                                    Provider::CodexUsageCredentials codex) {
  // A registered reader replaces the layouts below entirely; if it returns empty texts, the switch
  // is not tried.
  if (auto reader = provider::usage_credential_reader(app)) return reader(doc);
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
      // An empty key is passed over like a missing one: with ANTHROPIC_AUTH_TOKEN "" and
      // ANTHROPIC_API_KEY "k" the key is "k".
      return {text_at(doc, "env", "ANTHROPIC_BASE_URL"),
              first_non_empty(doc, "env", {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "GOOGLE_API_KEY"})};
    case AppType::Codex:
      return codex ? codex(doc) : std::pair<std::string, std::string>();
    case AppType::Gemini:
    case AppType::Agy:
      return {text_at(doc, "env", "GOOGLE_GEMINI_BASE_URL"), first_non_empty(doc, "env", {"GEMINI_API_KEY", "GOOGLE_API_KEY"})};
    case AppType::GrokBuild:
      return {};  // grok_config registers its reader
    case AppType::OpenCode:
    case AppType::Mcode:
      return {text_at(doc, "options", "baseURL"), text_at(doc, "options", "apiKey")};
    case AppType::OpenClaw:
      return {text_at(doc, "baseUrl"), text_at(doc, "apiKey")};
    case AppType::Hermes:
      return {text_at(doc, "base_url"), text_at(doc, "api_key")};
    case AppType::Pi:
      return {};  // pi_config registers its reader
    case AppType::Kimi:
      return {text_at(doc, "provider", "base_url"), text_at(doc, "provider", "api_key")};
    case AppType::Dsh:
      return {text_at(doc, "options", "baseURL"), text_at(doc, "options", "apiKey")};
    case AppType::Omp:
      return {};  // omp_config registers its reader
    case AppType::Copilot:
      return {};  // copilot_config registers its reader
    case AppType::WorkBuddy: {
      // The slashes go first, or the suffix would not be seen: "host/v1/chat/completions/" becomes
      // "host/v1". URL and key are looked up separately, so a top-level URL can be paired with the
      // first model's key.
      std::string url = workbuddy_value(doc, "url");
      while (url.ends_with('/')) url.pop_back();
      constexpr std::string_view kSuffix = "/chat/completions";
      if (url.ends_with(kSuffix)) url.resize(url.size() - kSuffix.size());
      return {std::move(url), workbuddy_value(doc, "apiKey")};
    }
  }
  return {};
}

}  // namespace

std::pair<std::string, std::string> Provider::resolve_usage_credentials(AppType app,
                                                                      CodexUsageCredentials codex) const {
  // raw_credentials can leave a slash behind, as when "host//chat/completions" is cut to "host/",
  // so the trim comes last.
  auto credentials = raw_credentials(settings_config, app, codex);
  while (credentials.first.ends_with('/')) credentials.first.pop_back();
  return credentials;
}

namespace provider {

void register_usage_credential_reader(AppType app, UsageCredentialReader reader) {
  const auto slot = static_cast<std::size_t>(app);
  // The release store pairs with the acquire load in usage_credential_reader: a thread that sees
  // the pointer also sees what was written before it was registered. A kind beyond the slots is
  // ignored.
  if (slot < kAppSlots) reader_slots()[slot].store(reader, std::memory_order_release);
}

UsageCredentialReader usage_credential_reader(AppType app) {
  const auto slot = static_cast<std::size_t>(app);
  return slot < kAppSlots ? reader_slots()[slot].load(std::memory_order_acquire) : nullptr;
}

std::expected<Decimal, std::string> parse_billing_multiplier(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  auto fail = [] { return std::unexpected(std::string(kBillingMultiplierError)); };
  if (trimmed.empty()) return fail();
  for (char c : trimmed) {
    // This keeps out signs, exponents and inner blanks, so "1e2" and "+1" fail; "1.2.3" gets past
    // it and is left to Decimal::parse.
    if ((c < '0' || c > '9') && c != '.') return fail();
  }
  auto value = Decimal::parse(trimmed);
  if (!value || *value < Decimal() || *value > Decimal::from_int(1000)) return fail();
  return *value;
}

Decimal billing_multiplier(const Provider& provider) {
  if (provider.meta && provider.meta->billing_multiplier) {
    // Success is tested, not the value, so a multiplier of "0" is returned as zero; a text that
    // fails falls through to 1 and its error is dropped.
    if (auto m = parse_billing_multiplier(*provider.meta->billing_multiplier)) return *m;
  }
  return Decimal::from_int(1);
}

}  // namespace provider
}  // namespace vevodaz
