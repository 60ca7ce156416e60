// services::provider::editor_toml: extra edits of a TOML live file (Codex's and Grok Build's
// config.toml) as one step of the TOML live patch, checked against the file as it is now.
//
//   TomlEdits edits;
//   edits.changes.push_back({{"models", "default"}, Item::string("fast"), editor_toml::render(old)});
//   edits.policy = ConflictPolicy::Refuse;
//   TomlSteps steps({edits, direct_patch});          // the edits run first
//
// `render` is the canonical text of an item that the conflict check compares: written forms of
// values are kept ('lit' stays literal), comments and surrounding space are not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/tomldoc/document.h"
#include "engine/formats/tomldoc/item.h"
#include "engine/live/patch/toml_patch.h"
#include "engine/services/provider/editors/claude.h"

namespace vevodaz::services::provider::editor_toml {

// One change: the item to put at `path` (none removes), and the rendered text of the value the
// change was computed against (none: the key was absent).
struct Change {
  formats::tomldoc::Path path;
  std::optional<formats::tomldoc::Item> item;
  std::optional<std::string> base;
};

// An ordered list of changes and the policy for those that no longer fit.
class TomlEdits final : public live::TomlDocPatch {
 public:
  std::vector<Change> changes;
  ConflictPolicy policy = ConflictPolicy::Refuse;

  // Resolves conflicts (claude_editor::resolve), then puts each item with `insert_at` or removes
  // the key (a missing parent or key is no error).
  [[nodiscard]] live::LiveResult<void> apply_to(const std::filesystem::path& path,
                                                formats::tomldoc::Document& doc) const override;
};

// The item alone under the key "v" of an empty document, rendered and trimmed.
std::string render(const formats::tomldoc::Item& item);

// Puts `item` at `path`: parents that are missing or not tables become tables; a value replacing a
// value keeps the old value's comments and spacing; anything else replaces the whole entry. An
// empty path does nothing. Errors only when the document cannot hold the result.
[[nodiscard]] live::LiveResult<void> insert_at(const std::filesystem::path& file, formats::tomldoc::Document& doc,
                                               const formats::tomldoc::Path& path, formats::tomldoc::Item item);

}  // namespace vevodaz::services::provider::editor_toml
