/*
 * Builds the model catalog, a JSON object with a "models" array, from the model specs read out of
 * the settings. A row starts from one of three sources: the vendor's own catalog when the config
 * text points at that vendor, else an official row that fits the model, else a built-in template.
 * Window overrides from the text are then laid over the row, and the plan finally applies the
 * auto-review model and the official speed tiers, which need the finished rows. Rows are copied
 * before they are changed, so the templates and the official list stay as they are.
 */
#include "engine/tools/codex_config/catalog_plan.h"

#include <locale>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"
#include "engine/tools/codex_config/catalog_official.h"
#include "engine/tools/codex_config/config_values.h"
#include "engine/tools/codex_config/templates.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;

// A row that is no object, a missing key and a value of another type all give none, so callers can
// pass rows of unchecked shape.
std::optional<std::string> string_member(const json::value& row, std::string_view key) {
  const json::object* o = row.if_object();
  const json::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

std::vector<json::value> official_rows(const CodexOfficialRowsSource& source) {
  // An empty source means the process-wide list, and that call may block while it loads.
  return source ? source() : codex_openai_official_models();
}

bool is_native(CodexCatalogToolProfile profile) {
  return profile == CodexCatalogToolProfile::Native || profile == CodexCatalogToolProfile::NativeNoOfficial;
}

// Native is in both groups: it uses the native template and also looks for official rows.
// NativeNoOfficial uses the same template without the lookup, and ClassicNoOfficial is in neither
// group.
bool matches_official(CodexCatalogToolProfile profile) {
  return profile == CodexCatalogToolProfile::Classic || profile == CodexCatalogToolProfile::Native;
}

}  // namespace

Result<std::optional<json::value>> plan_codex_model_catalog(const json::value& settings, std::string_view text,
                                                            CodexCatalogToolProfile profile,
                                                            const CodexOfficialRowsSource& official) {
  const auto specs = codex_catalog_model_specs(settings);
  // No specs is a success without a catalog, not an error.
  if (specs.empty()) return std::optional<json::value>();
  json::value catalog = codex_catalog_from_specs_for_row(specs, text, profile, official);

  const json::value* settings_catalog = settings.is_object() ? settings.get_object().if_contains("modelCatalog") : nullptr;
  const json::object* options = settings_catalog ? settings_catalog->if_object() : nullptr;
  if (options) {
    if (const json::value* review = options->if_contains("autoReviewModel"); review && review->is_string()) {
      const std::string_view name = trim_unicode_whitespace(std::string_view(review->get_string()));
      // A blank name counts as no choice. The result is ignored on purpose of the flow: a name
      // that is not in the catalog leaves it unchanged.
      if (!name.empty()) apply_codex_auto_review_model(catalog, name);
    }
    const json::value* tiers = options->if_contains("officialSpeedTiers");
    // The option has to be the boolean true; a string "true" does not count. A text that points at
    // the vendor is left out, so rows from the vendor's catalog keep the tiers they came with.
    if (tiers && tiers->is_bool() && tiers->get_bool() && profile == CodexCatalogToolProfile::Native &&
        !codex_official_vendor_catalog_models(text, CodexCatalogToolProfile::Native)) {
      const auto rows = official_rows(official);
      for (json::value& row : catalog.get_object()["models"].get_array()) {
        const auto slug = string_member(row, "slug");
        if (!slug) continue;
        // Row slugs are the ids from the settings, such as "openai/gpt-5.5", so the official row
        // is found by the prefix lookup again and not by equality.
        const json::value* match = find_codex_official_model(*slug, rows);
        if (!match || !match->is_object()) continue;
        for (std::string_view key : {"service_tiers", "additional_speed_tiers"}) {
          // Building the entry emptied both arrays; this puts the official values back. A key the
          // official row lacks leaves the empty array.
          if (const json::value* v = match->get_object().if_contains(key)) row.get_object()[key] = *v;
        }
      }
    }
  }
  return std::optional<json::value>(std::move(catalog));
}

json::value codex_catalog_from_specs_for_row(const std::vector<CodexCatalogModelSpec>& specs, std::string_view text,
                                             CodexCatalogToolProfile profile, const CodexOfficialRowsSource& official) {
  const CodexWindowOverrides overrides = codex_window_overrides(text);
  json::array rows;
  rows.reserve(specs.size());
  // Runs only when the text or the spec gives a limit. Otherwise the row keeps the windows it was
  // built with and nothing is derived from them.
  const auto sink = [&](json::value& row, const CodexCatalogModelSpec& spec) {
    if (overrides.context_window || spec.context_window || overrides.auto_compact_token_limit) {
      sink_row_windows(row, overrides, /*derive=*/true);
    }
  };

  // Asked first, so a vendor catalog takes precedence and the official rows are not even loaded
  // for it.
  if (auto vendor = codex_official_vendor_catalog_models(text, profile)) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      json::value row = codex_vendor_catalog_model_entry(*vendor, specs[i], i);
      sink(row, specs[i]);
      rows.push_back(std::move(row));
    }
  } else {
    const json::object& tpl =
        is_native(profile) ? codex_native_responses_template_object() : codex_classic_tool_template_object();
    const json::value template_row(tpl);
    // Fetched once for all specs, and not at all for the profiles without matching, whose empty
    // list makes every lookup miss. It has to outlive the loop because `match` points into it.
    const std::vector<json::value> officials =
        matches_official(profile) ? official_rows(official) : std::vector<json::value>{};
    const std::uint64_t default_window = overrides.context_window.value_or(kCodexDefaultContextWindow);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const CodexCatalogModelSpec& spec = specs[i];
      json::value row;
      if (const json::value* match = find_codex_official_model(spec.model, officials)) {
        // The text wins over the spec here, and with neither the official window stays. With
        // 200000 in the text and 100000 in the spec, an official row is built with 200000, while a
        // template row starts with the spec's 100000 until `sink` runs.
        const auto window = overrides.context_window ? overrides.context_window : spec.context_window;
        row = codex_official_model_entry(*match, spec.model, i, profile, window, spec.display_name);
        if (row.is_object()) apply_codex_reasoning_level_override(row, string_member(*match, "default_reasoning_level"), spec);
      } else {
        row = codex_catalog_model_entry(template_row, spec, i, profile, default_window);
      }
      sink(row, spec);
      rows.push_back(std::move(row));
    }
  }
  json::object catalog;
  catalog["models"] = std::move(rows);
  return catalog;
}

json::value codex_catalog_model_entry(const json::value& template_row, const CodexCatalogModelSpec& spec,
                                      std::size_t index, CodexCatalogToolProfile profile,
                                      std::uint64_t default_context_window) {
  // Works on a copy; a template that is no object gives an empty row, so get_object below cannot
  // fail.
  json::value out = template_row.is_object() ? template_row : json::value(json::object());
  json::object& row = out.get_object();
  const std::string& display = spec.display_name ? *spec.display_name : spec.model;
  const std::uint64_t window = spec.context_window.value_or(default_context_window);
  row["slug"] = spec.model;
  row["visibility"] = "list";
  row["display_name"] = display;
  row["description"] = display;
  row["context_window"] = window;
  row["max_context_window"] = window;
  // Priorities follow the order of the specs: the first gets 1000, the third 1002.
  row["priority"] = static_cast<std::uint64_t>(1000 + index);
  row["additional_speed_tiers"] = json::array();
  row["service_tiers"] = json::array();
  row["availability_nux"] = nullptr;
  row["upgrade"] = nullptr;
  row["input_modalities"] = string_array(codex_catalog_input_modalities(spec.model, spec.input_modalities));
  // Classic keeps the template's parallel tool call flag, while ClassicNoOfficial always sets it,
  // to false unless the spec says otherwise. The native profiles change it only when the spec has
  // a value.
  switch (profile) {
    case CodexCatalogToolProfile::Classic:
      row["supports_image_detail_original"] = false;
      break;
    case CodexCatalogToolProfile::ClassicNoOfficial:
      row["supports_parallel_tool_calls"] = spec.supports_parallel_tool_calls.value_or(false);
      row["supports_image_detail_original"] = false;
      break;
    case CodexCatalogToolProfile::Native:
    case CodexCatalogToolProfile::NativeNoOfficial:
      for (std::string_view key : {"apply_patch_tool_type", "web_search_tool_type", "tools", "model_messages"}) {
        // Erasing a key that is absent does nothing, so the template need not have all four.
        row.erase(key);
      }
      row["shell_type"] = "shell_command";
      if (spec.base_instructions) row["base_instructions"] = *spec.base_instructions;
      if (spec.supports_parallel_tool_calls) row["supports_parallel_tool_calls"] = *spec.supports_parallel_tool_calls;
      break;
  }
  apply_codex_reasoning_level_override(out, string_member(template_row, "default_reasoning_level"), spec);
  return out;
}

std::optional<std::vector<json::value>> codex_official_vendor_catalog_models(std::string_view text,
                                                                             CodexCatalogToolProfile profile) {
  if (profile != CodexCatalogToolProfile::Native) return std::nullopt;
  const auto base_url = extract_codex_base_url(text);
  if (!base_url) return std::nullopt;
  // Host names ignore case, so the URL is lowered before the search; `kDeepSeekApiDomain` has to
  // be lower case to be found. The classic locale keeps the result independent of the process's
  // locale.
  const std::string lower = boost::algorithm::to_lower_copy(*base_url, std::locale::classic());
  if (lower.find(kDeepSeekApiDomain) == std::string::npos) return std::nullopt;
  const json::value* models = codex_deepseek_official_catalog_object().if_contains("models");
  // An empty list counts as no vendor catalog, so the caller goes on to official rows and
  // templates instead of building from nothing.
  if (!models || !models->is_array() || models->get_array().empty()) return std::nullopt;
  return std::vector<json::value>(models->get_array().begin(), models->get_array().end());
}

json::value codex_vendor_catalog_model_entry(const std::vector<json::value>& vendor_rows,
                                             const CodexCatalogModelSpec& spec, std::size_t index) {
  const json::value* matched = nullptr;
  for (const json::value& row : vendor_rows) {
    const auto slug = string_member(row, "slug");
    // Unlike the official lookup, the whole slug must be equal, ignoring case, and the first match
    // wins.
    if (slug && boost::algorithm::iequals(*slug, spec.model, std::locale::classic())) {
      matched = &row;
      break;
    }
  }
  // A model the vendor does not list borrows the first vendor row, so its other fields still have
  // the vendor's values. With rows "a" and "b", the spec "c" becomes a copy of "a" under the name
  // "c".
  json::value base = matched ? *matched : vendor_rows.empty() ? json::value(json::object()) : vendor_rows.front();
  const auto fallback_default = string_member(base, "default_reasoning_level");
  if (!base.is_object()) base = json::object();
  json::object& row = base.get_object();
  // Only a borrowed row gets a new identity. A matched one keeps the vendor's slug spelling,
  // description and priority, so `index` has no effect on it.
  if (!matched) {
    const std::string& display = spec.display_name ? *spec.display_name : spec.model;
    row["slug"] = spec.model;
    row["display_name"] = display;
    row["description"] = display;
    row["priority"] = static_cast<std::uint64_t>(1000 + index);
    row["input_modalities"] = string_array(codex_catalog_input_modalities(spec.model, spec.input_modalities));
  }
  // From here on the spec's own values go over matched and borrowed rows alike; what the spec
  // leaves unset stays as it is.
  if (spec.display_name) row["display_name"] = *spec.display_name;
  if (spec.context_window) {
    row["context_window"] = *spec.context_window;
    row["max_context_window"] = *spec.context_window;
  }
  if (spec.supports_parallel_tool_calls) row["supports_parallel_tool_calls"] = *spec.supports_parallel_tool_calls;
  // A list in the spec is taken as given, replacing also the one worked out above for a borrowed
  // row.
  if (spec.input_modalities) row["input_modalities"] = string_array(*spec.input_modalities);
  if (spec.base_instructions) row["base_instructions"] = *spec.base_instructions;
  apply_codex_reasoning_level_override(base, fallback_default, spec);
  fill_template_fields_from_static(base);
  return base;
}

// Looks for the model before writing anything, so an unknown name returns false with the catalog
// untouched. The comparison is exact, including case.
bool apply_codex_auto_review_model(json::value& catalog, std::string_view model) {
  json::object* o = catalog.if_object();
  json::value* models = o ? o->if_contains("models") : nullptr;
  if (!models || !models->is_array()) return false;
  bool found = false;
  for (const json::value& row : models->get_array()) {
    const auto slug = string_member(row, "slug");
    found = found || (slug && *slug == model);
  }
  if (!found) return false;
  for (json::value& row : models->get_array()) {
    // The override goes into every object row, including the row of the review model itself.
    if (row.is_object()) row.get_object()["auto_review_model_override"] = model;
  }
  return true;
}

}  // namespace vevodaz::codex_config
