// Official model rows: for OpenAI's own models the catalog takes the row the Codex program carries
// (its instructions, tools, reasoning levels and speed tiers) instead of a template.
//
//   auto rows = codex_config::codex_openai_official_models();          // once per process, then copies
//   if (auto* official = codex_config::find_codex_official_model("openai/gpt-5.5", rows))
//     row = codex_config::codex_official_model_entry(*official, "openai/gpt-5.5", 0, profile, {}, {});
//
// The rows are loaded with `load_codex_bundled_models` (which runs the Codex program, each
// candidate with its own time limit) under the cache's lock, completed and checked row by row; a
// list with one unusable row is dropped whole. Loaded rows are kept for the Codex programs they came
// from (`codex_cli_stamp`): until those change, a later call answers from the cache without running
// anything. A failed load is never kept: the call answers the classic tool template as a one-row
// list and the next call loads again. Installing, upgrading or removing Codex loads again at the
// next call. Blocking while it
// loads; callable from any thread. Whoever must not wait on a load under a lock of its own calls
// `codex_openai_official_models()` before taking that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/tools/codex_config/catalog.h"
#include "engine/tools/codex_config/cli.h"

namespace vevodaz::codex_config {

// The process-wide list of official rows and its lock.
struct CodexOfficialModelsCache {
  std::mutex mutex;
  // The stamp of the Codex programs `rows` came from; none while there are no rows.
  std::optional<std::string> stamp;                     // guarded by mutex
  // The completed rows of the last load that gave a usable list.
  std::optional<std::vector<boost::json::value>> rows;  // guarded by mutex
};
// The one cache of the process.
CodexOfficialModelsCache& CODEX_OPENAI_OFFICIAL_MODELS_CACHE();

// A copy of the official rows for the Codex programs there are now: the cached rows when they
// belong to them, else the rows of a load into the cache; the completed classic tool template alone
// when that load fails (not kept). Never fails.
std::vector<boost::json::value> codex_openai_official_models();
// The same with its cache, the programs' stamp and the loader given (tests run fake Codex programs
// with fresh caches).
using CodexBundledModelsLoader =
    std::function<std::expected<std::vector<boost::json::value>, CodexBundledModelsError>()>;
std::vector<boost::json::value> codex_openai_official_models(CodexOfficialModelsCache& cache, std::string_view stamp,
                                                             const CodexBundledModelsLoader& load);

// The row whose slug is the longest prefix of `model_id` (the later of equal ones); else, for
// "vendor/name" with a vendor of ASCII letters, digits, "-" and "_" and no further "/", the same
// for the name. Null when none fits. The pointer is into `rows`.
const boost::json::value* find_codex_official_model(std::string_view model_id,
                                                    const std::vector<boost::json::value>& rows);

// A catalog row from an official row: the official row with the slug, display name, priority
// (1000 + index), windows (when given) and the engine's fixed values (listed, no speed tiers, no
// announcement or upgrade, no Responses lite; profile Classic: no original image detail).
boost::json::value codex_official_model_entry(const boost::json::value& official, std::string_view slug,
                                              std::size_t index, CodexCatalogToolProfile profile,
                                              std::optional<std::uint64_t> context_window,
                                              const std::optional<std::string>& display_name);

}  // namespace vevodaz::codex_config
