/*
 * Obtains a list of official model rows, finds the row that fits a model id and turns it into a
 * catalog entry. The list is handed out by value, so the lock covers only loading and copying;
 * lookup and entry building work on the caller's own data. A caller takes the list first and keeps
 * it alive while it uses a found row, since the lookup returns a pointer into it.
 */
#include "engine/tools/codex_config/catalog_official.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/tools/codex_config/templates.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;

// Completes each row and keeps the list only when every row is then usable.
std::optional<std::vector<json::value>> completed(std::vector<json::value> rows) {
  for (json::value& row : rows) {
    fill_template_fields_from_static(row);
    backfill_codex_base_instructions(row);
    // Validity is judged after both fills, so a row lacking only what they supply still passes.
    if (!codex_native_row_is_valid(row)) return std::nullopt;
  }
  return rows;
}

bool vendor_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

const json::value* longest_fit(std::string_view text, const std::vector<json::value>& rows) {
  const json::value* best = nullptr;
  std::size_t best_len = 0;
  for (const json::value& row : rows) {
    const json::object* o = row.if_object();
    const json::value* slug = o ? o->if_contains("slug") : nullptr;
    // An empty slug would be a prefix of every id, so it is skipped like a missing or non-string
    // one.
    if (!slug || !slug->is_string() || slug->get_string().empty()) continue;
    std::string_view s = slug->get_string();
    // Only a shorter slug loses, so an equal one replaces the earlier match. For "gpt-5.5-mini",
    // "gpt-5" fits with length 5 and "gpt-5.5" beats it with 7.
    if (!text.starts_with(s) || s.size() < best_len) continue;
    best = &row;
    best_len = s.size();
  }
  return best;
}

}  // namespace

CodexOfficialModelsCache& CODEX_OPENAI_OFFICIAL_MODELS_CACHE() {
  // Never destroyed: planning threads may still ask while the process exits.
  static auto* cache = new CodexOfficialModelsCache();
  return *cache;
}

std::vector<json::value> codex_openai_official_models() {
  return codex_openai_official_models(CODEX_OPENAI_OFFICIAL_MODELS_CACHE(), codex_cli_stamp(),
                                      [] { return load_codex_bundled_models(); });
}

std::vector<json::value> codex_openai_official_models(CodexOfficialModelsCache& cache, std::string_view stamp,
                                                      const CodexBundledModelsLoader& load) {
  // Held across the load, so callers arriving meanwhile wait and share a successful result. The
  // mutex is not recursive: `load` must not come back here with the same cache.
  std::lock_guard lock(cache.mutex);
  if (!cache.rows || cache.stamp != stamp) {
    // Rows of other programs are not theirs; a failed load leaves none, so the next call tries
    // again (the programs may only have been busy).
    cache.rows.reset();
    cache.stamp.reset();
    auto loaded = load();
    if (loaded && !loaded->empty()) cache.rows = completed(std::move(*loaded));
    // Set only together with rows, so the two members are either both present or both empty.
    if (cache.rows) cache.stamp = std::string(stamp);
  }
  if (cache.rows) return *cache.rows;
  return completed({codex_classic_tool_template()}).value_or(std::vector<json::value>{});
}

const json::value* find_codex_official_model(std::string_view model_id, const std::vector<json::value>& rows) {
  // The whole id goes first, so a slug that itself contains a slash can match before the vendor is
  // cut off.
  if (const json::value* found = longest_fit(model_id, rows)) return found;
  const auto slash = model_id.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const std::string_view vendor = model_id.substr(0, slash);
  const std::string_view name = model_id.substr(slash + 1);
  if (vendor.empty() || name.find('/') != std::string_view::npos) return nullptr;
  for (char c : vendor) {
    if (!vendor_char(c)) return nullptr;
  }
  return longest_fit(name, rows);
}

json::value codex_official_model_entry(const json::value& official, std::string_view slug, std::size_t index,
                                       CodexCatalogToolProfile profile, std::optional<std::uint64_t> context_window,
                                       const std::optional<std::string>& display_name) {
  json::value out = official.is_object() ? official : json::value(json::object());
  json::object& row = out.get_object();
  if (display_name) {
    row["display_name"] = *display_name;
  } else {
    const json::value* own = row.if_contains("slug");
    // Compared before the slug is overwritten below. A row "gpt-5.5" keeps its display name when
    // asked for as "gpt-5.5", but is shown as "openai/gpt-5.5" under that id.
    if (!own || !own->is_string() || own->get_string() != slug) row["display_name"] = slug;
  }
  row["slug"] = slug;
  row["priority"] = static_cast<std::uint64_t>(1000 + index);
  if (context_window) {
    row["context_window"] = *context_window;
    row["max_context_window"] = *context_window;
  }
  row["visibility"] = "list";
  row["service_tiers"] = json::array();
  row["additional_speed_tiers"] = json::array();
  row["availability_nux"] = nullptr;
  row["upgrade"] = nullptr;
  row["use_responses_lite"] = false;
  if (profile == CodexCatalogToolProfile::Classic) row["supports_image_detail_original"] = false;
  return out;
}

}  // namespace vevodaz::codex_config
