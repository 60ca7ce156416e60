/*
 * Applies a list of changes to a parsed TOML document as one step of a live file patch. apply_to
 * passes the list through claude_editor::resolve, then works through what was kept, in order and
 * on the same document, so a later change sees the result of the earlier ones. A change with an
 * item goes to insert_at, one without an item removes its key, and the first error ends the run.
 */
#include "engine/services/provider/editors/toml.h"

#include "engine/core/unicode_text.h"

namespace vevodaz::services::provider::editor_toml {

using formats::tomldoc::Document;
using formats::tomldoc::Item;
using formats::tomldoc::Path;

std::string render(const Item& item) {
  Item root = Item::table();
  // The item needs a key to stand under, since a document is built from a table.
  root.set("v", item);
  auto doc = Document::from_table(root);
  if (!doc) return std::string();
  return std::string(trim_unicode_whitespace(doc->render()));
}

live::LiveResult<void> insert_at(const std::filesystem::path& file, Document& doc, const Path& path, Item item) {
  if (path.empty()) return {};
  // Parents that hold something other than a table give way to one; missing ones are created by
  // the final set.
  for (std::size_t n = 1; n < path.size(); ++n) {
    const Path above(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n - 1));
    const Item* up = above.empty() ? &doc.root() : doc.get(above);
    const Item* entry = up ? up->get(path[n - 1]) : nullptr;
    // For the path a.b.c, n = 1 looks at a and n = 2 at a.b; once one is missing, nothing deeper
    // can exist.
    if (!entry) break;
    if (!entry->is_table_like()) {
      const Path parent(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
      VZ_TRY_VOID(live::toml_doc::edit(file, parent, doc.remove(parent)));
      break;
    }
  }
  const Item* existing = doc.get(path);
  // If either side is not a plain value, the old entry is removed first so that the set starts
  // from an absent key.
  if (existing && !(existing->is_value() && item.is_value())) {
    VZ_TRY_VOID(live::toml_doc::edit(file, path, doc.remove(path)));
  }
  return live::toml_doc::edit(file, path, doc.set(path, std::move(item)));
}

live::LiveResult<void> TomlEdits::apply_to(const std::filesystem::path& path, Document& doc) const {
  VZ_LIVE_TRY(std::vector<Change> kept, claude_editor::resolve(policy, path, changes, doc));
  for (auto& change : kept) {
    if (change.item) {
      VZ_TRY_VOID(insert_at(path, doc, change.path, std::move(*change.item)));
      continue;
    }
    if (change.path.empty()) continue;
    const Path parent(change.path.begin(), change.path.end() - 1);
    const Item* table = parent.empty() ? &doc.root() : doc.get(parent);
    if (!table || !table->is_table_like()) continue;
    VZ_TRY_VOID(live::toml_doc::edit(path, change.path, doc.remove(change.path)));
  }
  return {};
}

}  // namespace vevodaz::services::provider::editor_toml
