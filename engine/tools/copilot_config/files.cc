/*
 * Reads the CLI's settings.json and providers.json and converts between the latter and
 * per-provider settings, without writing either file. Providers bytes go through parse_providers,
 * whose shape check lets get_providers use both lists as arrays untested; settings.json takes the
 * more lenient read_json_document. In providers.json, cards and models are two flat lists joined
 * by the card's name: get_providers groups them per card, while provider_entry and model_entries
 * build the flat entries back from one provider's settings. Errors are handed up as Result, and an
 * absent file is not an error for the basic readers.
 */
#include "engine/tools/copilot_config/files.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json5/reader.h"
#include "engine/formats/text/utf8.h"
#include "engine/tools/copilot_config/messages.h"
#include "engine/tools/dsh_config/file_text.h"

namespace vevodaz::copilot_config {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// The bytes a well-formed sequence led by `lead` may continue with next, by position (0 = first
// continuation byte); {0, 0} for a byte that cannot lead a sequence.
struct Range {
  unsigned char lo, hi;
};
// Only the first continuation byte has narrower limits. They shut out overlong forms (after E0 and
// F0), surrogates (after ED) and code points above U+10FFFF (after F4).
Range continuation(unsigned char lead, std::size_t position) {
  if (position > 0) return {0x80, 0xBF};
  if (lead == 0xE0) return {0xA0, 0xBF};
  if (lead == 0xED) return {0x80, 0x9F};
  if (lead == 0xF0) return {0x90, 0xBF};
  if (lead == 0xF4) return {0x80, 0x8F};
  return {0x80, 0xBF};
}
// 0 means the byte cannot start a sequence: a stray continuation byte, C0 or C1, or anything from
// F5 up. utf8_error_text then reports a sequence of 1 byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The decoder's account of the first bad sequence, worded as the CLI's own tooling words it:
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string utf8_error_text(std::string_view bytes) {
  // Needs input that does contain a bad sequence; with wholly valid bytes `at` would lie past the
  // end. parse_providers calls this only after is_valid_utf8 has said no.
  const std::size_t at = formats::text::valid_utf8_prefix(bytes);
  const auto lead = static_cast<unsigned char>(bytes[at]);
  const std::size_t length = sequence_length(lead);
  std::size_t matched = 1;
  if (length > 0) {
    // Counts the bytes that fit before the first that does not. E2 82 41 at index 5 wants three
    // bytes: 82 fits, 41 does not, giving "invalid utf-8 sequence of 2 bytes from index 5". If the
    // text ends after E2 82, every byte present fitted and the sequence is called incomplete
    // instead.
    for (std::size_t k = 1; k < length; ++k) {
      if (at + k >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
      const auto b = static_cast<unsigned char>(bytes[at + k]);
      const Range r = continuation(lead, k - 1);
      if (b < r.lo || b > r.hi) break;
      ++matched;
    }
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", matched, at);
}

// A number as a double; none for any other value.
std::optional<double> number_of(const json::value* v) {
  // boost::json keeps integers and doubles as separate kinds. Bringing them to double lets 128000
  // and 128000.0 count as the same limit.
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

}  // namespace

// Keeps two cases apart that look alike: none means there is no file, while a blank file is an
// empty object. read_live_settings depends on this, as only the first is an error there.
Result<std::optional<json::object>> read_json_document(const fs::path& path) {
  VZ_TRY(auto bytes, dsh_config::read_bytes(path));
  if (!bytes) return std::optional<json::object>();
  VZ_TRY(std::string text, dsh_config::as_text(path, std::move(*bytes)));
  if (trim_unicode_whitespace(text).empty()) return std::optional<json::object>(json::object());
  auto value = formats::json::parse(text);
  if (!value) {
    // Strict JSON is tried first and JSON5 only when it fails. If both fail, the message comes
    // from the JSON5 reader, the strict reader's complaint being dropped.
    auto lenient = formats::json5::parse(text);
    if (!lenient) {
      return std::unexpected(
          AppError::config(fmt::format("Invalid Copilot CLI JSON {}: {}", path_display(path), lenient.error().to_string())));
    }
    value = std::move(lenient);
  }
  if (!value->is_object()) {
    return std::unexpected(AppError::config(fmt::format("Copilot CLI {} must be a JSON object", path_display(path))));
  }
  return std::optional<json::object>(std::move(value->get_object()));
}

Result<std::optional<json::object>> read_settings_document() { return read_json_document(settings_path()); }

Result<std::optional<std::string>> read_raw(const fs::path& path) { return dsh_config::read_bytes(path); }

// Unlike read_json_document this has no JSON5 fallback, so a providers file with comments is
// refused. It takes bytes already read, which lets a caller hold the result of read_raw and parse
// exactly those bytes. Absent and blank input both give an empty object.
Result<json::object> parse_providers(const fs::path& path, const std::optional<std::string>& bytes) {
  if (!bytes) return json::object();
  const std::string shown = path_display(path);
  if (!formats::text::is_valid_utf8(*bytes)) return std::unexpected(localized(Text::InvalidUtf8, {shown, utf8_error_text(*bytes)}));
  if (trim_unicode_whitespace(*bytes).empty()) return json::object();
  auto value = formats::json::parse(*bytes);
  if (!value) return std::unexpected(localized(Text::InvalidJson, {shown, value.error().to_string()}));
  json::object* doc = value->if_object();
  auto array_or_absent = [doc](std::string_view key) {
    const json::value* v = doc->if_contains(key);
    return v == nullptr || v->is_array();
  };
  // `!doc` has to come first, because array_or_absent dereferences doc, which is null when the
  // root is not an object. A missing list passes, but "models": null does not, since null is no
  // array.
  if (!doc || !array_or_absent("providers") || !array_or_absent("models")) {
    return std::unexpected(localized(Text::InvalidShape, {shown}));
  }
  return std::move(*doc);
}

Result<json::object> read_providers(const fs::path& path) {
  VZ_TRY(auto bytes, read_raw(path));
  return parse_providers(path, bytes);
}

// Accepts a document of any shape and skips cards without a string name. Names keep their file
// order, spacing and duplicates, and is_card_name compares them exactly, case included.
std::vector<std::string> card_names(const json::value& document) {
  std::vector<std::string> names;
  const json::object* doc = document.if_object();
  const json::value* providers = doc ? doc->if_contains("providers") : nullptr;
  if (!providers || !providers->is_array()) return names;
  for (const json::value& card : providers->get_array()) {
    const json::object* c = card.if_object();
    const json::value* name = c ? c->if_contains("name") : nullptr;
    if (name && name->is_string()) names.emplace_back(view(name->get_string()));
  }
  return names;
}

namespace {

bool is_card_name(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// A missing file, a model that is no string and a blank one all give none; only a failed read or
// parse is an error.
Result<std::optional<std::string>> selected_model() {
  VZ_TRY(auto settings, read_settings_document());
  if (!settings) return std::optional<std::string>();
  const json::value* model = settings->if_contains("model");
  if (!model || !model->is_string()) return std::optional<std::string>();
  const std::string_view trimmed = trim_unicode_whitespace(view(model->get_string()));
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

std::optional<std::string> current_provider_in(const std::optional<std::string>& selected, const json::value& document) {
  if (!selected) return std::nullopt;
  // The first slash divides the card from the model: "acme/org/m1" belongs to "acme" if a card has
  // that name. "m1" and "/m1" name no owner.
  const std::size_t slash = selected->find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::string owner = selected->substr(0, slash);
  if (!is_card_name(card_names(document), owner)) return std::nullopt;
  return owner;
}

// Both files are read even when no model is selected, so a broken providers.json fails this call
// regardless.
Result<std::optional<std::string>> current_provider() {
  VZ_TRY(auto selected, selected_model());
  VZ_TRY(json::object document, read_providers(providers_path()));
  return current_provider_in(selected, json::value(std::move(document)));
}

// The prompt limit is what the output leaves of the window: 200000 minus 32000 gives 168000.
// get_providers and model_entries share this rule, so that one can drop the value and the other
// restore it.
std::optional<std::uint64_t> derived_max_prompt_tokens(const json::object& entry) {
  const auto window = number_of(entry.if_contains("maxContextWindowTokens"));
  const auto output = number_of(entry.if_contains("maxOutputTokens"));
  if (!window || !output) return std::nullopt;
  if (!std::isfinite(*window) || !std::isfinite(*output) || *output < 0) return std::nullopt;
  const double difference = *window - *output;
  // Equal window and output give 0 and so none, as does a fractional difference. The bounds also
  // keep the cast below well defined.
  if (difference < 1 || difference > 4294967295.0 || std::trunc(difference) != difference) return std::nullopt;
  return static_cast<std::uint64_t>(difference);
}

// Joins each named card with the models whose "provider" equals its name, both in file order. A
// model that points to no card appears nowhere in the result.
Result<json::object> get_providers() {
  VZ_TRY(json::object document, read_providers(providers_path()));
  json::object out;
  const json::value* providers = document.if_contains("providers");
  const json::value* models = document.if_contains("models");
  if (!providers) return out;
  for (const json::value& element : providers->get_array()) {
    const json::object* card = element.if_object();
    const json::value* name = card ? card->if_contains("name") : nullptr;
    if (!name || !name->is_string()) continue;
    json::object provider = *card;
    // The name becomes the key of the result, so it is not repeated inside. stable_erase is used
    // because boost::json's plain erase does not keep the order of the remaining members.
    formats::json::stable_erase(provider, "name");
    json::array entries;
    if (models) {
      for (const json::value& m : models->get_array()) {
        const json::object* entry = m.if_object();
        const json::value* owner = entry ? entry->if_contains("provider") : nullptr;
        if (!owner || !owner->is_string() || owner->get_string() != name->get_string()) continue;
        json::object copy = *entry;
        formats::json::stable_erase(copy, "provider");
        const auto stored = number_of(copy.if_contains("maxPromptTokens"));
        const auto derived = derived_max_prompt_tokens(copy);
        // A stored limit equal to the derived one is left out, as model_entries would compute it
        // again. With a window of 200000 and an output of 32000, a stored 168000 goes, while
        // 150000 stays as a deliberate value.
        if (stored && derived && *stored == static_cast<double>(*derived)) formats::json::stable_erase(copy, "maxPromptTokens");
        entries.push_back(std::move(copy));
      }
    }
    // Keyed by name: if two cards share one, the later card replaces the earlier.
    out[view(name->get_string())] = json::object{{"provider", std::move(provider)}, {"models", std::move(entries)}};
  }
  return out;
}

// The reverse of the grouping in get_providers. No "models" key gives an empty list, but one
// element that is not an object fails the whole call, so no partial list is returned.
Result<json::array> model_entries(std::string_view id, const json::value& settings) {
  json::array out;
  const json::object* root = settings.if_object();
  const json::value* models = root ? root->if_contains("models") : nullptr;
  if (!models) return out;
  if (!models->is_array()) return std::unexpected(localized(Text::ModelsNotArray));
  for (const json::value& element : models->get_array()) {
    const json::object* model = element.if_object();
    if (!model) return std::unexpected(localized(Text::ModelNotObject));
    json::object entry;
    // "id" and "provider" go in first because members keep insertion order. The loop then skips
    // both, so a "provider" inside the settings cannot replace the given id.
    if (const json::value* model_id = model->if_contains("id")) entry["id"] = *model_id;
    entry["provider"] = id;
    for (const auto& member : *model) {
      if (member.key() != "id" && member.key() != "provider") entry[member.key()] = member.value();
    }
    // Tests for the key, not for a usable number: an explicit value, even null, is kept.
    if (!entry.contains("maxPromptTokens")) {
      if (auto derived = derived_max_prompt_tokens(entry)) entry["maxPromptTokens"] = *derived;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<json::object> provider_entry(std::string_view id, const json::value& settings) {
  const json::object* root = settings.if_object();
  const json::value* provider = root ? root->if_contains("provider") : nullptr;
  if (!provider || !provider->is_object()) return std::unexpected(localized(Text::ProviderNotObject));
  json::object card;
  // The given id is always the card's name and its first member; a "name" among the provider's own
  // settings is dropped.
  card["name"] = id;
  for (const auto& member : provider->get_object()) {
    if (member.key() != "name") card[member.key()] = member.value();
  }
  return card;
}

// A providers file that cannot be read or parsed is an error here, not false.
Result<bool> provider_key_exists(std::string_view id) {
  VZ_TRY(json::object document, read_providers(providers_path()));
  return is_card_name(card_names(json::value(std::move(document))), id);
}

// Blank or non-string values count as absent, and settings that are no object give an empty
// projection. The model sits under "env", the reasoning effort at the root.
CopilotProjection CopilotProjection::of(const json::value& settings) {
  CopilotProjection p;
  const json::object* root = settings.if_object();
  if (!root) return p;
  auto trimmed_text = [](const json::value* v) -> std::optional<std::string> {
    if (!v || !v->is_string()) return std::nullopt;
    const std::string_view t = trim_unicode_whitespace(view(v->get_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  const json::value* env = root->if_contains("env");
  if (env && env->is_object()) p.model = trimmed_text(env->get_object().if_contains("COPILOT_MODEL"));
  p.reasoning_effort = trimmed_text(root->if_contains("reasoningEffort"));
  return p;
}

// A reasoning effort without a model does not count.
bool has_managed_content(const json::value& settings) { return CopilotProjection::of(settings).model.has_value(); }

Result<json::value> read_live_settings() {
  VZ_TRY(auto settings, read_settings_document());
  if (!settings) return std::unexpected(localized(Text::ConfigMissing));
  std::vector<std::string> names;
  // A failure is ignored here, unlike in current_provider: names stays empty, no model then counts
  // as a card's, and "acme/m1" is reported under COPILOT_MODEL.
  if (auto document = read_providers(providers_path())) names = card_names(json::value(std::move(*document)));
  json::object env;
  const json::value* model = settings->if_contains("model");
  if (model && model->is_string() && !trim_unicode_whitespace(view(model->get_string())).empty()) {
    const std::string_view stored = view(model->get_string());
    const std::size_t slash = stored.find('/');
    const bool selects_card =
        slash != std::string_view::npos && slash != 0 && is_card_name(names, stored.substr(0, slash));
    // A model owned by a card is left out, leaving "env" an empty object. With a card "acme",
    // "acme/m1" is omitted, while "m1" or "other/m1" is passed on.
    if (!selects_card) env["COPILOT_MODEL"] = stored;
  }
  return json::value(json::object{{"env", std::move(env)}});
}

}  // namespace vevodaz::copilot_config
