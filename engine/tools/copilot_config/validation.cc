/*
 * Checks a provider's settings, or a whole providers document, and returns the first problem as a
 * localized error. Settings with a "provider" member go through the card path: the id, the address
 * and the presence of models are checked first, then the card is built into a small document of
 * its own and that document is validated. Older settings only have their "env" values checked. The
 * document check runs at two levels: basic rules for each card and model, and stricter ones for
 * those that belong to the id being saved. A separate guard compares the selected default model
 * with a planned change or removal. No state is kept between calls.
 */
#include "engine/tools/copilot_config/validation.h"

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/url/url.h"
#include "engine/tools/copilot_config/files.h"
#include "engine/tools/copilot_config/messages.h"

namespace vevodaz::copilot_config {
namespace {

namespace json = boost::json;

// Counted in characters, not bytes: an id of 64 Chinese characters takes 192 bytes in UTF-8 and
// still fits.
constexpr std::size_t kMaxIdChars = 64;

// The kind texts have two uses: `is_kind` compares them to choose its test, and the WrongKind
// message shows them to the user. Rewording one changes the message too.
constexpr std::string_view kKindBoolean = "a boolean";
constexpr std::string_view kKindObjectOfStrings = "an object of strings";
// The upper end is 2^32 - 1; `is_whole_number` repeats the limit as a number, so the two must
// change together.
constexpr std::string_view kKindWholeNumber = "a whole number from 0 to 4294967295";

// The error message lists the values in this order.
const std::initializer_list<std::string_view> kReasoningEfforts = {"none", "minimal", "low", "medium",
                                                                       "high", "xhigh",   "max"};
// Checked only for the card being saved. A member that gets a kind or value check in
// `validate_document` must be listed here as well, or saving a card that has it fails as an
// unknown field.
const std::initializer_list<std::string_view> kCardKeys = {
    "name",        "type",  "wireApi", "transport",     "baseUrl",
    "apiKey",      "bearerToken", "azure", "headers", "modelProvider", "hasBearerTokenProvider"};
// The same rule for the models of the saved card.
const std::initializer_list<std::string_view> kModelKeys = {
    "id",        "provider", "wireModel", "modelId",     "name",    "maxPromptTokens", "maxContextWindowTokens",
    "maxOutputTokens", "capabilities", "systemMessage", "metadata"};

// The view borrows the JSON string's memory, so it must not outlive the value or be used after the
// value changes.
std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

Result<void> fail(AppError error) { return std::unexpected(std::move(error)); }

// Gives a list such as "http / websockets".
std::string joined(std::initializer_list<std::string_view> items) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out += " / ";
    out += item;
  }
  return out;
}

// One character of UTF-8 text: its scalar value and its bytes. A byte that does not start a
// well-formed sequence counts as one character that is neither a control character nor blank.
struct Scalar {
  char32_t value;
  std::string_view bytes;
};
// Calls `f` once per character, in order, covering each byte exactly once. `i` grows by at least 1
// per round, so the loop ends on malformed text too.
template <typename F>
void for_each_scalar(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: 0xC3 gives 2, 0xE4 gives 3, 0xF0 gives 4. A continuation
    // byte in lead position, 0x80 to 0xBF, gives 1.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text shrinks to one byte, which keeps the inner loop
    // from reading past the end.
    if (i + length > text.size()) length = 1;
    char32_t value = lead;
    if (length > 1) {
      // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
      // and 0x07 for four. For C2 85 this leaves 2, and the next byte makes it (2 << 6) | 5 =
      // 0x85, a control character.
      value = lead & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
          // Only the lead byte is used up, so the byte that broke the sequence is decoded afresh.
          // In C3 0A the line break is therefore still seen.
          length = 1;
          value = 0xFFFD;
          break;
        }
        value = (value << 6) | (b & 0x3F);
      }
    } else if (lead >= 0x80) {
      // A stray byte such as 0x85 would otherwise pass for the control character with that number.
      value = 0xFFFD;
    }
    f(Scalar{value, text.substr(i, length)});
    i += length;
  }
}

// Covers the controls below the space, DEL, and the range 0x80 to 0x9F. It has to be given decoded
// characters, because bytes of that upper range also occur inside ordinary UTF-8 letters.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// With `allow_line_breaks`, carriage return and line feed pass, but a tab is still reported. The
// callback cannot stop the scan, so the text is read to its end even after a hit.
bool has_control(std::string_view text, bool allow_line_breaks = false) {
  bool found = false;
  for_each_scalar(text, [&](const Scalar& s) {
    if (!is_control(s.value)) return;
    if (allow_line_breaks && (s.value == '\r' || s.value == '\n')) return;
    found = true;
  });
  return found;
}

bool is_whole_number(const json::value& v) {
  double d = 0;
  if (v.is_int64()) {
    d = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    d = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    d = v.get_double();
  } else {
    return false;
  }
  return std::isfinite(d) && std::trunc(d) == d && d >= 0 && d <= 4294967295.0;
}

// A missing member and one that is no number both give no value, which lets the caller skip a
// comparison that lacks a side.
std::optional<double> number_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

bool is_kind(const json::value& v, std::string_view kind) {
  if (kind == kKindString) return v.is_string();
  if (kind == kKindBoolean) return v.is_bool();
  if (kind == kKindWholeNumber) return is_whole_number(v);
  // An empty object passes; one member that is not a string is enough to fail.
  if (kind == kKindObjectOfStrings) {
    if (!v.is_object()) return false;
    for (const auto& member : v.get_object()) {
      if (!member.value().is_string()) return false;
    }
    return true;
  }
  // The fallback treats a kind not handled above as "object", so a new kind needs its own branch
  // before this line.
  return v.is_object();
}

// True for a missing member, a value that is no string, and a text of whitespace only. After a
// false result the caller may use `get_string` without another check.
bool blank(const json::value* v) {
  return !v || !v->is_string() || trim_unicode_whitespace(view(v->get_string())).empty();
}

// Searches depth first in document order and stops at the first hit. The path grows on the way
// down: "providers", then "providers[0]", then "providers[0].baseUrl". `hit` is shared by the
// whole recursion, and the tests after each nested call end the outer loops once it is set.
void walk(const json::value& value, const std::string& path, std::optional<std::string>& hit) {
  if (hit) return;
  if (value.is_string()) {
    if (has_control(view(value.get_string()))) hit = path;
  } else if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      const std::string_view key = member.key();
      // At the root the path is empty, so the first key gets no leading dot.
      std::string child = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
      if (has_control(key)) {
        hit = std::move(child);
        return;
      }
      walk(member.value(), child, hit);
      if (hit) return;
    }
  } else if (value.is_array()) {
    const json::array& array = value.get_array();
    for (std::size_t i = 0; i < array.size(); ++i) {
      walk(array[i], fmt::format("{}[{}]", path, i), hit);
      if (hit) return;
    }
  }
}

// Refuses an empty id, a slash, and more than 64 characters before looking at single characters.
// The slash matters because a selected model is written as provider, slash, model id, and
// `check_default` splits it there.
Result<void> check_id(std::string_view id) {
  bool ok = !id.empty() && id.find('/') == std::string_view::npos && scalar_count(id) <= kMaxIdChars;
  if (ok) {
    for_each_scalar(id, [&](const Scalar& s) {
      // Trimming one character at a time finds whitespace in the middle too; trimming the whole id
      // would let "a b" through.
      if (is_control(s.value) || trim_unicode_whitespace(s.bytes).empty()) ok = false;
    });
  }
  if (ok) return {};
  return fail(localized(Text::InvalidProviderId, {id, fmt::format("{}", kMaxIdChars)}));
}

// Needs a provider that is an object, which `validate_card` makes sure of before the call. A
// missing address, or one that is no text, is parsed as an empty text.
Result<void> check_base_url(const json::value& provider) {
  const json::value* base = provider.get_object().if_contains("baseUrl");
  const std::string_view text = base && base->is_string() ? view(base->get_string()) : std::string_view();
  auto url = formats::url::Url::parse(text);
  // The host must be present and also have text, since the URL type reports these separately.
  if (url && (url->scheme() == "http" || url->scheme() == "https") && url->host() && !url->host_text().empty()) {
    return {};
  }
  return fail(localized(Text::InvalidBaseUrl, {text}));
}

}  // namespace

// A missing key passes, so a required member needs its own test. A present value must match
// exactly, including case; null or a number gets the same error as a wrong text.
Result<void> check_enum(const json::object& object, std::string_view label, std::string_view key,
                        std::initializer_list<std::string_view> allowed) {
  const json::value* v = object.if_contains(key);
  if (!v) return {};
  if (v->is_string()) {
    for (std::string_view a : allowed) {
      if (view(v->get_string()) == a) return {};
    }
  }
  const std::string list = joined(allowed);
  return fail(localized(Text::NotOneOf, {label, key, list}, {key, label, list}));
}

// A missing key passes here too, but null counts as a value of the wrong kind. Callers that accept
// null test for it first.
Result<void> check_kind(const json::object& object, std::string_view label, std::string_view key,
                        std::string_view kind) {
  const json::value* v = object.if_contains(key);
  if (!v || is_kind(*v, kind)) return {};
  return fail(localized(Text::WrongKind, {label, key, kind}, {key, label, kind}));
}

// Reports the first member, in the object's own order, that is not in the list; its value does not
// matter.
Result<void> check_unknown_keys(const json::object& object, std::string_view label,
                                std::initializer_list<std::string_view> accepted) {
  for (const auto& member : object) {
    bool known = false;
    for (std::string_view a : accepted) known = known || member.key() == a;
    if (!known) return fail(localized(Text::UnknownKey, {label, member.key()}));
  }
  return {};
}

// The optional tells a hit from none, because the path itself may be empty: a root value that is a
// string with a control character gives an empty path.
std::optional<std::string> first_control_char(const json::value& value) {
  std::optional<std::string> hit;
  walk(value, std::string(), hit);
  return hit;
}

// Checks what both forms of settings share, then chooses one path. The reasoning effort comes
// first and so applies to cards and older settings alike.
Result<void> validate_provider(std::string_view id, const json::value& settings) {
  const json::object* root = settings.if_object();
  if (!root) return fail(localized(Text::NotObject));
  if (const json::value* effort = root->if_contains("reasoningEffort"); effort && !effort->is_null()) {
    bool ok = false;
    if (effort->is_string()) {
      const std::string_view t = trim_unicode_whitespace(view(effort->get_string()));
      // Null or blank effort counts as not set. The text is trimmed before comparing, so " high "
      // passes, but "High" does not.
      ok = t.empty();
      for (std::string_view allowed : kReasoningEfforts) ok = ok || t == allowed;
    }
    if (!ok) return fail(localized(Text::InvalidReasoningEffort, {joined(kReasoningEfforts)}));
  }
  // The mere presence of the key decides. A "provider" that is null or a text also goes to the
  // card check, which refuses it, and "env" is not looked at on this path.
  if (root->contains("provider")) return validate_card(id, settings);
  const json::value* env = root->if_contains("env");
  if (!env) return {};
  if (!env->is_object()) return fail(localized(Text::EnvNotObject));
  for (const auto& member : env->get_object()) {
    const json::value& v = member.value();
    // A null variable is skipped before the string test, which would refuse it.
    if (v.is_null()) continue;
    if (!v.is_string()) return fail(localized(Text::EnvNotString, {member.key()}));
    // The headers variable may hold several lines, one header on each, so line breaks are allowed
    // for that name only.
    if (has_control(view(v.get_string()), member.key() == "COPILOT_PROVIDER_HEADERS")) {
      return fail(localized(Text::EnvControlChars, {member.key()}));
    }
  }
  return {};
}

// The early checks give specific errors before anything is built. The rest is checked on the
// entries that `provider_entry` and `model_entries` produce, so the document rules apply to their
// output and not to the raw settings.
Result<void> validate_card(std::string_view id, const json::value& settings) {
  VZ_TRY_VOID(check_id(id));
  const json::object* root = settings.if_object();
  const json::value* provider = root ? root->if_contains("provider") : nullptr;
  if (!provider || !provider->is_object()) return fail(localized(Text::ProviderNotObject));
  // Stricter than the document check, which only asks that the address is not blank.
  VZ_TRY_VOID(check_base_url(*provider));
  const json::value* models = root->if_contains("models");
  if (!models || !models->is_array() || models->get_array().empty()) return fail(localized(Text::MissingModel));
  VZ_TRY(json::object card, provider_entry(id, settings));
  VZ_TRY(json::array entries, model_entries(id, settings));
  json::object document;
  // The explicit json::value makes the card the single element of the array.
  document["providers"] = json::array{json::value(std::move(card))};
  document["models"] = std::move(entries);
  const json::value doc(std::move(document));
  // Has to happen here, since `validate_document` does not look for control characters.
  if (auto path = first_control_char(doc)) return fail(localized(Text::ControlChars, {*path}));
  return validate_document(doc, id);
}

// With an id, the card of that name and its models are also checked for unknown fields, and those
// models for token limits and system messages. Without one, only the basic rules apply. Missing
// "providers" or "models" members are accepted.
Result<void> validate_document(const json::value& document, std::optional<std::string_view> id) {
  const json::object* doc = document.if_object();
  if (!doc) return fail(localized(Text::DocumentNotObject));
  const json::value* providers = doc->if_contains("providers");
  if (providers && !providers->is_array()) return fail(localized(Text::ProvidersNotArray));
  const json::value* models = doc->if_contains("models");
  if (models && !models->is_array()) return fail(localized(Text::DocumentModelsNotArray));

  // Filled by the card loop and read by the model loop, so the cards must come first. std::less<>
  // allows a lookup by string view without building a string.
  std::set<std::string, std::less<>> names;
  if (providers) {
    const json::array& cards = providers->get_array();
    for (std::size_t i = 0; i < cards.size(); ++i) {
      const std::string position = fmt::format("providers[{}]", i);
      const json::object* card = cards[i].if_object();
      if (!card) return fail(localized(Text::MustBeObject, {position}));
      const json::value* name_value = card->if_contains("name");
      if (!name_value || !name_value->is_string() || name_value->get_string().empty()) {
        return fail(localized(Text::MissingName, {position}));
      }
      const std::string_view name = view(name_value->get_string());
      const std::string zh_label = fmt::format("供应商「{}」", name);
      const std::string en_label = fmt::format("provider \"{}\"", name);
      if (id && *id == name) VZ_TRY_VOID(check_unknown_keys(*card, zh_label, kCardKeys));
      if (name.find('/') != std::string_view::npos) return fail(localized(Text::NameWithSlash, {zh_label}, {en_label}));
      // `emplace` reports false when the name is already there, so one call both tests and records
      // it. Names are compared exactly, including case.
      if (!names.emplace(name).second) return fail(localized(Text::DuplicateCard, {zh_label}, {en_label}));
      VZ_TRY_VOID(check_enum(*card, en_label, "type", {"openai", "azure", "anthropic"}));
      VZ_TRY_VOID(check_enum(*card, en_label, "wireApi", {"completions", "responses"}));
      VZ_TRY_VOID(check_enum(*card, en_label, "transport", {"http", "websockets"}));
      const json::value* transport = card->if_contains("transport");
      const json::value* wire_api = card->if_contains("wireApi");
      // A card that leaves out "wireApi" fails as well, because only an explicit "responses"
      // satisfies this rule.
      if (transport && transport->is_string() && transport->get_string() == "websockets" &&
          !(wire_api && wire_api->is_string() && wire_api->get_string() == "responses")) {
        return fail(localized(Text::WebsocketsNeedResponses, {zh_label}, {en_label}));
      }
      if (blank(card->if_contains("baseUrl"))) return fail(localized(Text::MissingBaseUrl, {zh_label}, {en_label}));
      // The pairs must share one type for the list to be deduced, which is why the kinds are
      // string views throughout.
      for (auto [key, kind] : {std::pair{"apiKey", kKindString}, std::pair{"bearerToken", kKindString},
                               std::pair{"modelProvider", kKindString}, std::pair{"hasBearerTokenProvider", kKindBoolean},
                               std::pair{"azure", kKindObject}, std::pair{"headers", kKindObjectOfStrings}}) {
        VZ_TRY_VOID(check_kind(*card, en_label, key, kind));
      }
    }
  }

  if (models) {
    // Holds owner and model id together: "m" may appear under both "a" and "b", but a second "m"
    // under "a" is a duplicate.
    std::set<std::pair<std::string, std::string>, std::less<>> seen;
    const json::array& entries = models->get_array();
    for (std::size_t j = 0; j < entries.size(); ++j) {
      const std::string position = fmt::format("models[{}]", j);
      const json::object* entry = entries[j].if_object();
      if (!entry) return fail(localized(Text::MustBeObject, {position}));
      if (blank(entry->if_contains("id"))) return fail(localized(Text::MissingId, {position}));
      // The blank test above guarantees that "id" exists and is a string, so neither access can
      // throw.
      const std::string_view model_id = view(entry->at("id").get_string());
      const json::value* owner_value = entry->if_contains("provider");
      if (!owner_value || !owner_value->is_string()) return fail(localized(Text::MissingProvider, {model_id}));
      const std::string_view owner = view(owner_value->get_string());
      // Without a "providers" array the set is empty, so a model naming an owner fails here.
      if (!names.contains(owner)) return fail(localized(Text::UnknownProvider, {model_id, owner}));
      if (!seen.emplace(std::string(owner), std::string(model_id)).second) {
        return fail(localized(Text::DuplicateModel, {owner, model_id}, {model_id, owner}));
      }
      const std::string label = fmt::format("model \"{}/{}\"", owner, model_id);
      const bool saved = id && *id == owner;
      if (saved) VZ_TRY_VOID(check_unknown_keys(*entry, position, kModelKeys));
      for (auto [key, kind] :
           {std::pair{"wireModel", kKindString}, std::pair{"modelId", kKindString}, std::pair{"name", kKindString},
            std::pair{"maxPromptTokens", kKindWholeNumber}, std::pair{"maxContextWindowTokens", kKindWholeNumber},
            std::pair{"maxOutputTokens", kKindWholeNumber}, std::pair{"capabilities", kKindObject},
            std::pair{"systemMessage", kKindObject}, std::pair{"metadata", kKindObject}}) {
        VZ_TRY_VOID(check_kind(*entry, label, key, kind));
      }
      // Models of other cards stop here, so their limits and system messages cannot block saving
      // this one.
      if (!saved) continue;
      const auto window = number_of(entry->if_contains("maxContextWindowTokens"));
      const auto output = number_of(entry->if_contains("maxOutputTokens"));
      // Equal values fail too: an output of 8192 in a window of 8192 leaves no input. When either
      // number is missing there is nothing to compare. The kind check above has already limited
      // both to whole numbers that a double holds exactly.
      if (window && output && !(*output < *window)) return fail(localized(Text::OutputNotBelowContext, {label}));
      if (const json::value* system = entry->if_contains("systemMessage"); system && system->is_object()) {
        VZ_TRY_VOID(validate_system_message(system->get_object(), label));
      }
    }
  }
  return {};
}

// Missing and null "mode" both mean append. The mode is settled first because it decides which
// members are accepted and whether "content" is required.
Result<void> validate_system_message(const json::object& system_message, std::string_view model_label) {
  const std::string path = fmt::format("{}.systemMessage", model_label);
  const json::value* mode = system_message.if_contains("mode");
  enum class Mode { Append, Replace, Customize } m = Mode::Append;
  if (mode && !mode->is_null()) {
    if (mode->is_string() && mode->get_string() == "append") {
      m = Mode::Append;
    } else if (mode->is_string() && mode->get_string() == "replace") {
      m = Mode::Replace;
    } else if (mode->is_string() && mode->get_string() == "customize") {
      m = Mode::Customize;
    } else {
      return fail(localized(Text::SystemMessageMode, {path}));
    }
  }
  if (m == Mode::Customize) {
    // "sections" is accepted only in this mode. In the others it is an unknown field, even when
    // null, so the section checks below only ever see sections of a customize message.
    VZ_TRY_VOID(check_unknown_keys(system_message, path, {"mode", "content", "sections"}));
  } else {
    VZ_TRY_VOID(check_unknown_keys(system_message, path, {"mode", "content"}));
  }
  const json::value* content = system_message.if_contains("content");
  // Null content fails in replace mode, while an empty string is enough.
  if (m == Mode::Replace && (!content || !content->is_string())) {
    return fail(localized(Text::ReplaceNeedsContent, {path}));
  }
  // In the other modes null is let through here, because `check_kind` would refuse it.
  if (content && !content->is_null()) VZ_TRY_VOID(check_kind(system_message, path, "content", kKindString));
  const json::value* sections = system_message.if_contains("sections");
  if (!sections || sections->is_null()) return {};
  if (!sections->is_object()) return fail(localized(Text::SectionsNotObject, {path}));
  for (const auto& member : sections->get_object()) {
    const std::string section_path = fmt::format("{}.sections.{}", path, member.key());
    const json::object* section = member.value().if_object();
    if (!section) return fail(localized(Text::MustBeObject, {section_path}));
    VZ_TRY_VOID(check_unknown_keys(*section, section_path, {"action", "content"}));
    // `check_enum` accepts a missing key, so the required action needs this test of its own.
    if (!section->contains("action")) return fail(localized(Text::MissingAction, {section_path}));
    VZ_TRY_VOID(check_enum(*section, section_path, "action", {"append", "prepend", "replace", "remove"}));
    const json::value* section_content = section->if_contains("content");
    if (section_content && !section_content->is_null()) {
      VZ_TRY_VOID(check_kind(*section, section_path, "content", kKindString));
    }
  }
  return {};
}

// Passes at once when the selected default does not belong to this provider. Otherwise no new
// settings means the provider is being removed, which is refused, and new settings must still list
// the selected model.
Result<void> check_default(const std::optional<std::string>& selected, const json::value& document,
                           std::string_view provider_name, const std::optional<json::value>& new_settings) {
  const auto owner = current_provider_in(selected, document);
  if (!owner || *owner != provider_name) return {};
  // Cuts at the first slash only, so a model id may contain slashes: "p/org/m" gives "org/m". The
  // view points into `selected`, which outlives this call.
  const std::string_view model_id = std::string_view(*selected).substr(selected->find('/') + 1);
  if (!new_settings) return fail(localized(Text::DefaultCannotRemove, {provider_name}));
  const json::object* root = new_settings->if_object();
  const json::value* models = root ? root->if_contains("models") : nullptr;
  if (models && models->is_array()) {
    // Entries without a text id are passed over, and the comparison is exact. When "models" is
    // missing or no array, the loop is skipped and the change counts as dropping the default.
    for (const json::value& m : models->get_array()) {
      const json::object* model = m.if_object();
      const json::value* mid = model ? model->if_contains("id") : nullptr;
      if (mid && mid->is_string() && view(mid->get_string()) == model_id) return {};
    }
  }
  return fail(localized(Text::DefaultModelCannotDrop, {provider_name, model_id}));
}

}  // namespace vevodaz::copilot_config
