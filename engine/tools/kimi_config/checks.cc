// Kimi Code provider validation and the identity of official Kimi sign-ins.
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/url/url.h"
#include "engine/tools/kimi_config.h"

namespace vevodaz::kimi_config {
namespace {

namespace json = boost::json;

// Kimi's two public websites; the second answers for providers served from its API host.
constexpr std::string_view kWebsite = "https://www.kimi.com";
constexpr std::string_view kMoonshotWebsite = "https://kimi.moonshot.cn";
constexpr std::string_view kMoonshotApiHost = "api.moonshot.cn";

// This is also the prefix by which normalize_provider_identity recognises a name built here
// earlier. If it changes, names already stored under the old text no longer match and are kept as
// if the user had typed them.
constexpr std::string_view kOfficialName = "Kimi Official";

AppError invalid(std::string_view text) { return AppError::invalid_input(std::string(text)); }

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// An absent member arrives as a null pointer and counts as no text, so the result of member() can
// be passed straight in.
bool non_blank_text(const json::value* v) { return v != nullptr && v->is_string() && !blank(v->get_string()); }

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // 0xC2 also leads U+00A0 to U+00BF, so the second byte decides: "\xC2\x85" is refused while
    // "\xC2\xB7" (the middle dot) passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Null, a non-object and a missing key all give a null pointer, so lookups can be chained without
// checks in between. A member that is present with the value JSON null gives a non-null pointer,
// and the callers below rely on that difference. The pointer refers into `v` and lives no longer
// than it.
const json::value* member(const json::value* v, std::string_view key) {
  const json::object* o = v ? v->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

// Doubles are refused even when they are whole, so 131072.0 fails. The unsigned branch stops at
// the signed 64-bit maximum, the largest integer json_to_toml accepts: 9223372036854775807 passes
// and 9223372036854775808 does not.
bool positive_whole(const json::value* v) {
  if (v == nullptr) return false;
  if (v->is_int64()) return v->get_int64() >= 1;
  if (v->is_uint64()) {
    return v->get_uint64() >= 1 && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return false;
}

// An absent list is fine, but an explicit JSON null is not an array and fails. An empty array
// passes.
bool texts_only(const json::value* v) {
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

// Counts UTF-8 characters by their lead byte, so the cut never falls inside a well-formed one:
// eight characters of three bytes each give 24 bytes. A byte that cannot lead a sequence counts as
// one character.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t taken = 0;
  while (i < text.size() && taken < count) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++taken;
  }
  // A sequence cut short at the end of the text can carry `i` past its size, hence the clamp.
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

// The checks run in a fixed order and the first failure is returned: key, type, endpoint,
// credential, credential conflict, then the models one by one. The settings are only read, never
// corrected.
Result<void> validate_provider(std::string_view key, const json::value& settings) {
  if (blank(key) || has_control(key)) return std::unexpected(invalid("Enter a Kimi Code provider key"));
  const json::value* provider = member(&settings, "provider");
  const json::value* type = member(provider, "type");
  static constexpr std::string_view kTypes[] = {"kimi",      "openai",       "vertexai",
                                                "anthropic", "google-genai", "openai_responses"};
  bool known = false;
  if (type && type->is_string()) {
    // The comparison is exact, so "Kimi" with a capital is not a supported type.
    for (auto t : kTypes) known = known || type->get_string() == t;
  }
  if (!known) return std::unexpected(invalid("Select a supported Kimi Code provider type"));

  // Leaving the endpoint out is allowed. Once the member exists it must be a usable URL string, so
  // a number or null is refused as well.
  if (const json::value* base_url = member(provider, "base_url")) {
    bool ok = false;
    if (base_url->is_string()) {
      auto url = formats::url::Url::parse(base_url->get_string());
      ok = url && (url->scheme() == "http" || url->scheme() == "https") && !url->host_text().empty();
    }
    if (!ok) return std::unexpected(invalid("Enter a valid Kimi Code endpoint URL"));
  }

  const json::value* api_key = member(provider, "api_key");
  const json::value* oauth = member(provider, "oauth");
  const json::value* oauth_key = member(oauth, "key");
  const json::value* api_key_env = member(provider, "api_key_env");
  bool has_credential = non_blank_text(api_key) || (oauth_key && oauth_key->is_string() && !oauth_key->get_string().empty()) ||
                        non_blank_text(api_key_env);
  if (!has_credential) {
    const json::value* env = member(provider, "env");
    if (env && env->is_object()) {
      // The env table is consulted only when the provider's own members gave no credential, and
      // only these names count: {"OTHER_KEY":"sk","KIMI_API_KEY":" "} still leaves the provider
      // without one.
      for (const char* var : {"KIMI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "VERTEXAI_API_KEY"}) {
        has_credential = has_credential || non_blank_text(member(env, var));
      }
    }
  }
  if (!has_credential) return std::unexpected(invalid("Enter an API key or keep the existing Kimi OAuth reference"));
  // For api_key_env and oauth mere presence matters, so "api_key_env": null next to a filled
  // api_key is a conflict. An empty api_key string is not.
  if (api_key_env != nullptr &&
      (oauth != nullptr || (api_key && api_key->is_string() && !api_key->get_string().empty()))) {
    return std::unexpected(invalid("api_key_env cannot be combined with api_key or OAuth"));
  }

  const json::value* models = member(&settings, "models");
  if (models == nullptr || !models->is_object() || models->get_object().empty()) {
    return std::unexpected(invalid("Add at least one Kimi Code model"));
  }
  for (const auto& m : models->get_object()) {
    const json::value* model = &m.value();
    const json::value* owner = member(model, "provider");
    // The owner may be left out, but when given it must equal the provider key exactly. member()
    // tolerates a model that is not an object, so one message can cover every shape error.
    const bool shape = !blank(m.key()) && model->is_object() && non_blank_text(member(model, "model")) &&
                       positive_whole(member(model, "max_context_size")) &&
                       (owner == nullptr || (owner->is_string() && owner->get_string() == key));
    if (!shape) {
      return std::unexpected(invalid("Kimi Code models need a key, model ID, positive context size and matching provider"));
    }
    const json::value* overrides = member(model, "overrides");
    // Without overrides the second lookup yields null, which texts_only accepts.
    if (!texts_only(member(model, "capabilities")) || !texts_only(member(overrides, "capabilities"))) {
      return std::unexpected(invalid("Invalid Kimi Code model capabilities"));
    }
  }
  return {};
}

// The sources are tried in order: a non-blank account name, the managed key, a known key prefix,
// and last a shortened key in parentheses. A blank account name is treated like none.
std::string official_provider_name(std::string_view key, std::optional<std::string_view> account_name) {
  if (account_name) {
    std::string_view name = trim_unicode_whitespace(*account_name);
    if (!name.empty()) return fmt::format("{} · {}", kOfficialName, name);
  }
  if (key == kManagedKey) return std::string(kOfficialName);
  // The shortest prefix has to come last because the others begin with it. Tried first, it would
  // turn "Kimi Subscription Pro" into "Subscription Pro" instead of "Pro".
  for (std::string_view prefix : {std::string_view("Kimi 订阅 "), std::string_view("Kimi Subscription "),
                                  std::string_view("Kimi ")}) {
    if (key.starts_with(prefix)) return fmt::format("{} · {}", kOfficialName, key.substr(prefix.size()));
  }
  std::string_view rest = key;
  // Dropping the common prefix lets the eight characters come from the part that differs between
  // keys: kimi-code-qrv-0123456789abcdef... is shown as 01234567.
  if (rest.starts_with("kimi-code-qrv-")) rest.remove_prefix(std::string_view("kimi-code-qrv-").size());
  return fmt::format("{} ({})", kOfficialName, first_chars(rest, 8));
}

// Edits the record in place, filling in what is blank or was generated and keeping what the user
// chose. Repeating it with the same account gives the same record.
void normalize_provider_identity(Provider& provider, std::optional<std::string_view> account_name) {
  const json::value* table = member(&provider.settings_config, "provider");
  if (table == nullptr || !is_official_entry(*table)) {
    // Only the category "official" is withdrawn here. Any other category stays, and so do the
    // name, icon and website.
    if (provider.category == "official") provider.category.reset();
    return;
  }
  provider.category = "official";
  if (blank(provider.name) || provider.name == provider.id || provider.name.starts_with(kOfficialName)) {
    provider.name = official_provider_name(provider.id, account_name);
  }
  if (!provider.icon || blank(*provider.icon)) provider.icon = "kimi";
  // The two official addresses do not count as the user's choice, so the website follows the
  // endpoint when base_url moves from one host to the other.
  const bool keeps_website = provider.website_url && !blank(*provider.website_url) &&
                             *provider.website_url != kWebsite && *provider.website_url != kMoonshotWebsite;
  if (keeps_website) return;
  bool moonshot = false;
  if (const json::value* base_url = member(table, "base_url"); base_url && base_url->is_string()) {
    auto url = formats::url::Url::parse(base_url->get_string());
    moonshot = url && url->host_text() == kMoonshotApiHost;
  }
  provider.website_url = std::string(moonshot ? kMoonshotWebsite : kWebsite);
}

}  // namespace vevodaz::kimi_config
