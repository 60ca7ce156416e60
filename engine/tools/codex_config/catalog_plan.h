// Planning a Codex provider's model catalog: the rows the Codex writer puts into
// "vantrel-model-catalog.json" when the provider is written into Codex's live files.
//
//   VZ_TRY(auto catalog, codex_config::plan_codex_model_catalog(provider.settings_config,
//                                                               projection.catalog_input_text(), profile));
//   if (catalog) write_catalog(*catalog);                    // none: the provider lists no models
//
// Each model of the provider's "modelCatalog" becomes one row, in order: the official row when the
// model is one of OpenAI's own (profiles Classic and Native), a row of the DeepSeek official catalog
// when the provider is DeepSeek's own API (profile Native), a row made from the profile's template
// otherwise. The catalog input text (the provider's projected config.toml) gives the base URL and
// the window overrides. Blocking only while the official rows load (catalog_official.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/tools/codex_config/catalog.h"

namespace vevodaz::codex_config {

// Where official rows come from; empty: `codex_openai_official_models()`.
using CodexOfficialRowsSource = std::function<std::vector<boost::json::value>()>;

// {"models": rows}, or none when the provider has no catalog entries (whatever config.toml's
// top-level model says). Applies "modelCatalog"."autoReviewModel" and, for profile Native outside
// the DeepSeek catalog, "officialSpeedTiers". No step fails today; the error is the caller's to
// pass on should one.
[[nodiscard]] Result<std::optional<boost::json::value>> plan_codex_model_catalog(
    const boost::json::value& settings, std::string_view catalog_input_text, CodexCatalogToolProfile profile,
    const CodexOfficialRowsSource& official = {});

// {"models": one row per entry, in entry order}. Also the stack planner's.
boost::json::value codex_catalog_from_specs_for_row(const std::vector<CodexCatalogModelSpec>& specs,
                                                    std::string_view catalog_input_text,
                                                    CodexCatalogToolProfile profile,
                                                    const CodexOfficialRowsSource& official = {});

// A row made from `template_row` for `spec` at position `index`; rows without a context window of
// their own get `default_context_window`.
boost::json::value codex_catalog_model_entry(const boost::json::value& template_row, const CodexCatalogModelSpec& spec,
                                             std::size_t index, CodexCatalogToolProfile profile,
                                             std::uint64_t default_context_window);

// The DeepSeek official catalog's rows, for profile Native and a base URL on DeepSeek's API domain
// (any letter case); else none.
std::optional<std::vector<boost::json::value>> codex_official_vendor_catalog_models(std::string_view catalog_input_text,
                                                                                    CodexCatalogToolProfile profile);

// The vendor row for `spec`: the row whose slug equals the model ignoring ASCII case, kept as the
// vendor made it unless the entry says otherwise; else the first row used as a template.
boost::json::value codex_vendor_catalog_model_entry(const std::vector<boost::json::value>& vendor_rows,
                                                    const CodexCatalogModelSpec& spec, std::size_t index);

// Sets "auto_review_model_override" = model on every row when some row's slug is exactly `model`;
// returns whether it did (nothing changes otherwise).
bool apply_codex_auto_review_model(boost::json::value& catalog, std::string_view model);

// The default context window of template rows when config.toml sets none.
inline constexpr std::uint64_t kCodexDefaultContextWindow = 128000;

}  // namespace vevodaz::codex_config
