// The Codex model catalog: the file the engine writes as "vantrel-model-catalog.json" (named by
// config.toml's `model_catalog_json`), the catalog settings of a Codex provider, and the rules every
// row obeys (input modalities, reasoning levels, windows, the validity and completion of official
// rows). Planning is catalog_plan.h; official rows catalog_official.h; the templates templates.h.
//
//   auto specs = codex_config::codex_catalog_model_specs(provider.settings_config);
//   for (const auto& spec : specs) ... spec.model, spec.context_window ...
//   codex_config::sink_row_windows(row, codex_config::codex_window_overrides(text), /*derive=*/true);
//
// A catalog is {"models": [rows]}; rows are JSON objects changed in place: a key the engine sets
// keeps its place when present and is appended otherwise; removing a key moves the row's last key
// into the freed place. Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace vevodaz::codex_config {

// Which row template a Codex provider's catalog uses and whether official rows are matched;
// chosen per provider by the Codex adapter of the request translation.
enum class CodexCatalogToolProfile : std::uint8_t {
  Classic = 0,            // classic tool template, official rows matched
  ClassicNoOfficial = 1,  // classic tool template only
  Native = 2,             // native-responses template, official rows and the DeepSeek catalog
  NativeNoOfficial = 3,   // native-responses template only
};

// One entry of the provider's "modelCatalog"."models". Every field but `model` is optional; a value
// of the wrong kind leaves it absent.
struct CodexCatalogModelSpec {
  std::string model;                                     // trimmed, never empty
  std::optional<std::string> display_name;               // trimmed, not empty
  std::optional<std::uint64_t> context_window;           // > 0
  std::optional<bool> supports_parallel_tool_calls;
  std::optional<std::vector<std::string>> input_modalities;  // the string elements as written
  std::optional<std::string> base_instructions;          // trimmed, not empty
  std::optional<std::vector<std::string>> reasoning_levels;  // trimmed, empty ones dropped
  std::optional<std::string> default_reasoning_level;    // trimmed, not empty

  friend bool operator==(const CodexCatalogModelSpec&, const CodexCatalogModelSpec&) = default;
};

// The top-level `model_context_window` and `model_auto_compact_token_limit` of a catalog input text,
// each only when an integer greater than 0.
struct CodexWindowOverrides {
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> auto_compact_token_limit;
};
CodexWindowOverrides codex_window_overrides(std::string_view catalog_input_text);

// The provider's catalog entries in order: camelCase keys first, the snake_case twin only when the
// camelCase key is absent. Entries that are not objects, have no usable "model" or repeat an
// earlier model (after trimming) are skipped. No "modelCatalog" or "models": empty.
std::vector<CodexCatalogModelSpec> codex_catalog_model_specs(const boost::json::value& settings);

// What a Codex setting publishes: its catalog entries when it has any; else, when config.toml has a
// top-level model, one entry for it with nothing else; else none.
std::vector<CodexCatalogModelSpec> codex_published_specs(const boost::json::value& settings,
                                                         std::string_view config_text);
// The models of `codex_published_specs`, in order: the list the stacked Codex identifiers are built
// from (mode::stack::ToolCatalogs::codex_slugs).
std::vector<std::string> codex_published_slugs(const boost::json::value& settings, std::string_view config_text);

// ["text", "image"] or ["text"]. With a list: image when an entry, trimmed, equals "image" in any
// ASCII case. Without: text only for a model the built-in list confirms as text-only.
std::vector<std::string> codex_catalog_input_modalities(std::string_view model,
                                                        const std::optional<std::vector<std::string>>& explicit_list);

// The canonical description of one of the eight effort names (exact match), else none.
std::optional<std::string_view> codex_reasoning_level_description(std::string_view effort);

// Replaces the row's reasoning levels with the entry's (in canonical order, names outside the table
// ignored) and picks the default: the entry's, else `fallback_default`, else the last level, each
// only when listed. An entry without levels, or with none that is canonical, leaves the row alone.
// Returns whether the row changed.
bool apply_codex_reasoning_level_override(boost::json::value& row, const std::optional<std::string>& fallback_default,
                                          const CodexCatalogModelSpec& spec);

// The window rule for an object row: a context override sets both window keys; a compaction
// override sets "auto_compact_token_limit"; else, with `derive`, 90 % (rounded down) of a positive
// "context_window". Other rows are left alone.
void sink_row_windows(boost::json::value& row, const CodexWindowOverrides& overrides, bool derive);

// An official row is usable: an object with a non-blank "slug", both "supports_reasoning_summaries"
// and "supports_parallel_tool_calls" present, and a string "base_instructions" or
// "model_messages"."instructions_template".
bool codex_native_row_is_valid(const boost::json::value& row);

// Completes an official row: the two support flags the row lacks come from the classic template.
void fill_template_fields_from_static(boost::json::value& row);
// "base_instructions" := "model_messages"."instructions_template" when the former is missing or not
// a string and the latter is a string.
void backfill_codex_base_instructions(boost::json::value& row);

}  // namespace vevodaz::codex_config
