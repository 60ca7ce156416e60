// Reading the engine's live Codex model catalog back: finding "vantrel-model-catalog.json" through
// config.toml's model_catalog_json, and turning its rows into the "modelCatalog" settings that
// plan the same catalog again.
//
//   auto path = codex_config::resolve_vevodaz_catalog_path(config_text, codex_config::get_codex_config_dir());
//   VZ_TRY(auto simplified, codex_config::read_codex_model_catalog_simplified_from_live());
//   if (simplified) settings.as_object()["modelCatalog"] = std::move(*simplified);
//
// Only the engine's own catalog (that exact file name) is ever read, and only inside the Codex
// directory after symbolic links are resolved: a config.toml that names any other file, or a path
// outside, gives none with a warning on the "codex_config" logger. Member rows of a stack catalog
// (stack ids) are never read back. Blocking file reads (and, for rows that look official, the
// official rows' first load); never on an io thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/tools/codex_config/catalog_plan.h"

namespace vevodaz::codex_config {

// The engine's catalog file named by the text's top-level model_catalog_json (trimmed; relative
// values resolve against `codex_dir`), or none: blank or unparsable text, no such string, another
// file name, a path outside `codex_dir`, or one that resolves outside through a link. A file that
// does not exist yet still resolves (to the path as joined).
std::optional<std::filesystem::path> resolve_vevodaz_catalog_path(std::string_view config_text,
                                                                  const std::filesystem::path& codex_dir);

// The live catalog as a provider's "modelCatalog": {"models": [{"model", and what differs from
// what planning would produce anyway: "displayName", "contextWindow", "supportsParallelToolCalls",
// "inputModalities", "reasoningLevels", "defaultReasoningLevel"}], "autoReviewModel" when every
// row names the same listed model, "officialSpeedTiers": true when an official row carries speed
// tiers}. None when there is no readable catalog of ours or it has no usable rows (files over
// 32 MiB are refused with a warning). Only a failure to read config.toml is an error.
[[nodiscard]] Result<std::optional<boost::json::value>> read_codex_model_catalog_simplified_from_live(
    const CodexOfficialRowsSource& official = {});

}  // namespace vevodaz::codex_config
