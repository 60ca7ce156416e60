// services::provider::claude_editor: extra key-level edits of a tool's live file, each checked
// against what the file holds at the time of the write, and what to do when it no longer fits.
//
//   JsonChange change{KeyPath{"ui", "theme"}, boost::json::value("light"), boost::json::value("dark")};
//   if (auto key = change.conflicts_with(current)) conflicts.push_back(*key);
//   JsonPatch patch = JsonChange::patch({&change});
//
// A change fits when the key holds what it expects (`before`) or already what it leaves
// (`after`); absent counts as a value of its own. So a change already applied fits, and so does a
// removal of a key already gone; a change that expected a key the user removed conflicts. The
// writers of Gemini CLI (gemini_editor), Codex and Grok Build (editor_toml) share these rules.
// Everything here is pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/formats/tomldoc/document.h"
#include "engine/live/patch/json.h"
#include "engine/live/patch/key_path.h"

namespace vevodaz::services::provider {

namespace editor_toml {
struct Change;
}  // namespace editor_toml

// What a write does when an extra edit no longer fits the file.
enum class ConflictPolicy : std::uint8_t {
  Refuse = 0,     // nothing is written; LiveWriteError::Conflict lists every conflicting key
  Overwrite = 1,  // every change is applied
  Skip = 2,       // conflicting changes are dropped, the others applied
};

// The shared rule: `current` equals `before` or `after` (absent equals absent).
template <typename T, typename Eq>
bool change_fits(const std::optional<T>& current, const std::optional<T>& before, const std::optional<T>& after,
                 Eq eq) {
  auto same = [&](const std::optional<T>& a, const std::optional<T>& b) {
    if (!a || !b) return !a && !b;
    return eq(*a, *b);
  };
  return same(current, before) || same(current, after);
}

// One key-level change of a JSON file.
struct JsonChange {
  live::KeyPath path;
  std::optional<boost::json::value> before;  // none: the key is expected absent
  std::optional<boost::json::value> after;   // none: the key is to be removed

  // None when the change fits `current` (JSON equality); else the path's text form.
  std::optional<std::string> conflicts_with(const std::optional<boost::json::value>& current) const;

  // `remove` for the changes without `after`, `set` for the others, each in order.
  static live::JsonPatch patch(const std::vector<const JsonChange*>& changes);
};

namespace claude_editor {

// The TOML edits to apply under `policy`: each edit's current item (walked through table-like
// items only; absent otherwise) and its new item are compared as editor_toml::render texts with the
// edit's expected text. `Refuse` with a conflict fails with LiveWriteError::Conflict naming the
// dotted key paths in order; `Skip` drops conflicting edits.
[[nodiscard]] live::LiveResult<std::vector<editor_toml::Change>> resolve(ConflictPolicy policy,
                                                                         const std::filesystem::path& path,
                                                                         const std::vector<editor_toml::Change>& edits,
                                                                         const formats::tomldoc::Document& document);

}  // namespace claude_editor
}  // namespace vevodaz::services::provider
