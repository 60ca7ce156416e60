/*
 * Turns the model catalog that Codex has live back into the short "modelCatalog" form of a
 * provider's settings. The reader takes the catalog path from config.toml, accepts it only inside
 * the Codex directory, and then handles the file row by row. A row that still matches a freshly
 * made official row is reduced to its differences from the official model; other rows are reduced
 * against the plain defaults. The review model and the speed tier flag are gathered across rows
 * and added last. A missing, unreadable or malformed catalog gives no value, not an error.
 */
#include "engine/tools/codex_config/catalog_read.h"

#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/config.h"
#include "engine/core/log.h"
#include "engine/core/model_capabilities.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/mode/stack.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/catalog_official.h"
#include "engine/tools/codex_config/config_values.h"
#include "engine/tools/codex_config/files.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Matched exactly, so a catalog kept under another file name is not read back.
constexpr std::string_view kCatalogFileName = "vantrel-model-catalog.json";

// Gives null for a non-object as well as for a missing key, so lookups can be chained. The pointer
// is into `v` and lives no longer than it.
const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Absent equals absent; present values equal as JSON values.
bool same(const json::value* a, const json::value* b) {
  // JSON null counts as present, so null and a missing key differ.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Boost.JSON keeps integers as int64 or uint64, so both kinds are tried. Zero, negative numbers
// and doubles such as 128000.0 give none.
std::optional<std::uint64_t> positive_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64() && v->get_uint64() > 0) return v->get_uint64();
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Unlike positive_integer, this accepts zero.
std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Whitespace-only text counts as absent.
std::optional<std::string> trimmed_text(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode_whitespace(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Keeps the row's order, so comparing two results also compares order. Levels without a text
// "effort" are skipped.
std::vector<std::string> efforts(const json::value& row) {
  std::vector<std::string> out;
  const json::value* levels = member(row, "supported_reasoning_levels");
  if (!levels || !levels->is_array()) return out;
  for (const json::value& level : levels->get_array()) {
    const json::value* effort = member(level, "effort");
    if (effort && effort->is_string()) out.emplace_back(effort->get_string());
  }
  return out;
}

json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

bool is_stack_id(std::string_view slug) {
  return mode::stack::decode(AppType::Codex, slug).kind != mode::stack::DecodedId::Kind::NotStacked;
}

// Tells whether `row` can be explained as the planner's row for an official model, perhaps renamed
// by the user. Differences in window, levels or tiers do not matter here; official_entry records
// those.
bool official_derived(const json::value& row, const json::value& regenerated) {
  const json::value* messages = member(row, "model_messages");
  const bool has_template = messages && member(*messages, "instructions_template");
  // A row with an instructions template skips the prompt and patch tool comparison; without one,
  // both must equal the regenerated row.
  if (!has_template) {
    if (!same(member(row, "base_instructions"), member(regenerated, "base_instructions")) ||
        !same(member(row, "apply_patch_tool_type"), member(regenerated, "apply_patch_tool_type"))) {
      return false;
    }
  }
  // A renamed row passes by its description: name "Five Five" with "Official" still matches. A
  // template row repeats its name as its description, so the last condition keeps it from passing
  // this way.
  const bool names_match = same(member(row, "display_name"), member(regenerated, "display_name")) ||
                           (same(member(row, "description"), member(regenerated, "description")) &&
                            !same(member(row, "description"), member(row, "display_name")));
  return names_match && same(member(row, "input_modalities"), member(regenerated, "input_modalities")) &&
         same(member(row, "supports_parallel_tool_calls"), member(regenerated, "supports_parallel_tool_calls"));
}

// Writes only what differs from the official model, so unchanged fields follow the official row
// when planned again. `speed_tiers` is shared by all rows and is only ever set to true.
json::object official_entry(const json::value& row, const std::string& slug, const json::value& official,
                            const json::value& regenerated, std::optional<std::uint64_t> config_window,
                            bool& speed_tiers) {
  json::object entry;
  entry["model"] = slug;
  // A window in config.toml overrides every planned row, so it is the reference when set. With
  // 200000 there, a row of 200000 records nothing; with none and an official 272000, a row of
  // 400000 records 400000.
  const std::optional<std::uint64_t> reference =
      config_window ? config_window : non_negative_integer(member(official, "context_window"));
  if (const auto window = positive_integer(member(row, "context_window")); window && (!reference || *window != *reference)) {
    entry["contextWindow"] = *window;
  }
  // A name equal to the slug or to the regenerated name is what planning gives anyway, so it is
  // not stored.
  if (const auto display = trimmed_text(member(row, "display_name")); display && *display != slug) {
    const json::value* regenerated_display = member(regenerated, "display_name");
    if (!regenerated_display || !regenerated_display->is_string() || *display != regenerated_display->get_string()) {
      entry["displayName"] = *display;
    }
  }
  const std::vector<std::string> levels = efforts(row);
  // A changed default alone also stores the whole level list: "low" and "xhigh" with default "low"
  // differs from the official default "xhigh".
  if (!levels.empty() && (levels != efforts(official) || !same(member(row, "default_reasoning_level"),
                                                              member(official, "default_reasoning_level")))) {
    entry["reasoningLevels"] = string_array(levels);
    if (const json::value* d = member(row, "default_reasoning_level"); d && d->is_string()) {
      entry["defaultReasoningLevel"] = d->get_string();
    }
  }
  const json::value* tiers = member(row, "additional_speed_tiers");
  if (tiers && tiers->is_array() && !tiers->get_array().empty()) speed_tiers = true;
  return entry;
}

// Reduces a row with no official counterpart. `default_window` is config.toml's window or else
// 128000, and a row with just that window stores none.
json::object plain_entry(const json::value& row, const std::string& slug, std::uint64_t default_window) {
  json::object entry;
  entry["model"] = slug;
  if (const auto display = trimmed_text(member(row, "display_name")); display && *display != slug) {
    entry["displayName"] = *display;
  }
  if (const auto window = positive_integer(member(row, "context_window")); window && *window != default_window) {
    entry["contextWindow"] = *window;
  }
  // Stored even when false, unlike the fields that are dropped at their default.
  if (const json::value* parallel = member(row, "supports_parallel_tool_calls"); parallel && parallel->is_bool()) {
    entry["supportsParallelToolCalls"] = parallel->get_bool();
  }
  if (const json::value* modalities = member(row, "input_modalities"); modalities && modalities->is_array()) {
    std::vector<std::string> list;
    for (const json::value& m : modalities->get_array()) {
      if (m.is_string()) list.emplace_back(m.get_string());
    }
    // The default depends on the model: ["text"] is dropped for a confirmed text-only model but
    // stored for another. The comparison is by order too, so ["image","text"] is stored.
    const std::vector<std::string> fallback = model_capabilities::is_confirmed_text_only_model(slug)
                                                  ? std::vector<std::string>{"text"}
                                                  : std::vector<std::string>{"text", "image"};
    if (!list.empty() && list != fallback) entry["inputModalities"] = string_array(list);
  }
  return entry;
}

}  // namespace

std::optional<fs::path> resolve_vevodaz_catalog_path(std::string_view config_text, const fs::path& codex_dir) {
  if (trim_unicode_whitespace(config_text).empty()) return std::nullopt;
  auto doc = formats::tomldoc::Document::parse(config_text);
  if (!doc) return std::nullopt;
  const formats::tomldoc::Item* item = doc->get({"model_catalog_json"});
  const std::string* raw = item ? item->as_string() : nullptr;
  if (!raw) return std::nullopt;
  const std::string_view value = trim_unicode_whitespace(*raw);
  if (value.empty()) return std::nullopt;
  const fs::path named(value);
  if (named.filename() != kCatalogFileName) return std::nullopt;
  // A leading slash is tested as well because on Windows "/x" has no drive and is not absolute.
  const fs::path path = value.starts_with('/') || named.is_absolute() ? named : codex_dir / named;

  auto log = log::get("codex_config");
  // This check takes the path as written; the one further down repeats it after symbolic links are
  // resolved, since a link inside the directory can lead out of it.
  if (!config::path_is_within(codex_dir, path)) {
    log->warn("Codex model_catalog_json 指向配置目录外: {}（允许目录: {}）", path_display(path), path_display(codex_dir));
    return std::nullopt;
  }
  std::error_code ec;
  // canonical() fails on a path that does not exist, so a missing target is returned unresolved
  // and the caller tests for it.
  if (!fs::exists(fs::symlink_status(path, ec)) || !fs::exists(path, ec)) return path;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    log->warn("Codex model_catalog_json canonicalize 失败: {}: {}", path_display(path), ec.message());
    return std::nullopt;
  }
  std::error_code dir_ec;
  // The directory may itself be reached through a link, so both sides must be resolved; otherwise
  // its own files would seem to lie outside. If that fails, the given path is used.
  fs::path canonical_dir = fs::canonical(codex_dir, dir_ec);
  if (dir_ec) canonical_dir = codex_dir;
  if (config::path_is_within(canonical_dir, canonical)) return canonical;
  log->warn("Codex model_catalog_json 经符号链接解析到配置目录外: {} -> {}（允许目录: {}）", path_display(path),
            path_display(canonical), path_display(canonical_dir));
  return std::nullopt;
}

Result<std::optional<json::value>> read_codex_model_catalog_simplified_from_live(
    const CodexOfficialRowsSource& official) {
  // Failing to read config.toml is passed on as an error; problems with the catalog itself end in
  // none below.
  VZ_TRY(const std::string text, read_codex_config_text());
  const auto path = resolve_vevodaz_catalog_path(text, get_codex_config_dir());
  std::error_code ec;
  if (!path || !fs::exists(*path, ec)) return std::optional<json::value>();
  auto content = read_limited_string(*path);
  if (!content) {
    log::get("codex_config")
        ->warn("拒绝读取越界或过大的 Codex 模型目录 {}: {}", path_display(*path), content.error().to_string());
    return std::optional<json::value>();
  }
  auto catalog = formats::json::parse(*content);
  const json::value* models = catalog ? member(*catalog, "models") : nullptr;
  if (!models || !models->is_array()) return std::optional<json::value>();

  const std::optional<std::uint64_t> config_window = extract_codex_top_level_u64(text, "model_context_window");
  const std::uint64_t default_window = config_window.value_or(kCodexDefaultContextWindow);
  // Filled at the first row that needs it and then reused, as loading the official rows can block.
  std::optional<std::vector<json::value>> official_rows;
  bool speed_tiers = false;
  json::array entries;
  for (const json::value& row : models->get_array()) {
    const auto slug = trimmed_text(member(row, "slug"));
    // Rows without a usable slug and rows with stack ids are not the provider's own models and
    // leave no entry.
    if (!slug || is_stack_id(*slug)) continue;
    const json::value* messages = member(row, "model_messages");
    const json::value* base = member(row, "base_instructions");
    // Only a row with an instructions template or a text prompt can be official; others skip the
    // lookup, and a catalog of such rows does not load the official list.
    const bool native = (messages && member(*messages, "instructions_template")) || (base && base->is_string());
    const json::value* match = nullptr;
    if (native) {
      if (!official_rows) official_rows = official ? official() : codex_openai_official_models();
      match = find_codex_official_model(*slug, *official_rows);
    }
    if (match) {
      // Position 0 and the two empty overrides are enough, since official_derived compares neither
      // priority nor window.
      const json::value regenerated =
          codex_official_model_entry(*match, *slug, 0, CodexCatalogToolProfile::Native, std::nullopt, std::nullopt);
      if (official_derived(row, regenerated)) {
        entries.emplace_back(official_entry(row, *slug, *match, regenerated, config_window, speed_tiers));
        continue;
      }
    }
    // Also reached when the slug is official but the row's content no longer matches, so its own
    // values are kept.
    entries.emplace_back(plain_entry(row, *slug, default_window));
  }
  if (entries.empty()) return std::optional<json::value>();

  json::object out;
  // Copied, not moved, because the review check below still reads `entries`.
  out["models"] = entries;
  // One automatic review model for the whole catalog, and one of its models.
  std::optional<std::string> review;
  bool decided = false;
  bool consistent = true;
  for (const json::value& row : models->get_array()) {
    const json::value* slug = member(row, "slug");
    if (!slug || !slug->is_string() || is_stack_id(slug->get_string())) continue;
    const json::value* v = member(row, "auto_review_model_override");
    // The first row that counts decides: without a text override there is no review model at all.
    // Every later row must then repeat it, so "b", "b" gives "b", while "b" followed by a row
    // without one gives none.
    if (!decided) {
      decided = true;
      if (v && v->is_string()) review = std::string(v->get_string());
      else break;
    } else if (!v || !v->is_string() || v->get_string() != *review) {
      consistent = false;
      break;
    }
  }
  if (review && consistent) {
    // The name must also be among the kept entries, as planning ignores a review model that is not
    // in the catalog.
    for (const json::value& e : entries) {
      if (e.at("model").get_string() == *review) {
        out["autoReviewModel"] = *review;
        break;
      }
    }
  }
  // One row with speed tiers is enough to set the flag for the whole catalog; otherwise the key is
  // left out.
  if (speed_tiers) out["officialSpeedTiers"] = true;
  return std::optional<json::value>(json::value(std::move(out)));
}

}  // namespace vevodaz::codex_config
