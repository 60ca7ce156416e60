/*
 * Checks key-level edits against what a live file holds now and turns the JSON ones into a patch.
 * Both sides hand change_fits the present, expected and resulting values; the JSON side compares
 * by JSON equality, the TOML side by rendered text. No file is read or written here: the caller
 * passes in parsed content and applies what comes back.
 */
#include "engine/services/provider/editors/claude.h"

#include "engine/formats/json/helpers.h"
#include "engine/services/provider/editors/toml.h"

namespace vevodaz::services::provider {

namespace json = boost::json;
using formats::tomldoc::Item;

std::optional<std::string> JsonChange::conflicts_with(const std::optional<json::value>& current) const {
  if (change_fits(current, before, after, [](const json::value& a, const json::value& b) { return formats::json::equal(a, b); })) {
    return std::nullopt;
  }
  return path.to_string();
}

live::JsonPatch JsonChange::patch(const std::vector<const JsonChange*>& changes) {
  live::JsonPatch out;
  for (const JsonChange* change : changes) {
    // Only an empty `after` removes the key; one that holds JSON null is a value and is set.
    if (change->after) {
      out.set.push_back({change->path, *change->after});
    } else {
      out.remove.push_back(change->path);
    }
  }
  return out;
}

namespace claude_editor {

namespace {

// The item at `path` through table-like items only; null when missing or blocked.
const Item* find_item(const formats::tomldoc::Document& document, const formats::tomldoc::Path& path) {
  if (path.empty()) return nullptr;
  const Item* cur = &document.root();
  for (const auto& key : path) {
    // A plain value in the way makes the key absent, not an error: with s = "x", the path s.deep
    // gives null, and an edit expecting nothing there fits.
    if (!cur->is_table_like()) return nullptr;
    cur = cur->get(key);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string dotted(const formats::tomldoc::Path& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

}  // namespace

live::LiveResult<std::vector<editor_toml::Change>> resolve(ConflictPolicy policy, const std::filesystem::path& path,
                                                           const std::vector<editor_toml::Change>& edits,
                                                           const formats::tomldoc::Document& document) {
  std::vector<editor_toml::Change> kept;
  std::vector<std::string> conflicts;
  for (const auto& edit : edits) {
    std::optional<std::string> current;
    if (const Item* found = find_item(document, edit.path)) current = editor_toml::render(*found);
    std::optional<std::string> after;
    if (edit.item) after = editor_toml::render(*edit.item);
    const bool fits = change_fits(current, edit.base, after, [](const std::string& a, const std::string& b) { return a == b; });
    if (!fits) {
      conflicts.push_back(dotted(edit.path));
      // Under Refuse the loop still runs to its end, so that the error names every conflicting key
      // and not just the first; what was kept is then dropped.
      if (policy == ConflictPolicy::Skip) continue;
    }
    kept.push_back(edit);
  }
  if (policy == ConflictPolicy::Refuse && !conflicts.empty()) {
    return std::unexpected(live::LiveWriteError::conflict(path, std::move(conflicts)));
  }
  return kept;
}

}  // namespace claude_editor
}  // namespace vevodaz::services::provider
