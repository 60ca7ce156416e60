// services::provider::gemini_editor: the two live patches of a Gemini CLI write, ".env" (`EnvWrite`)
// and settings.json (`SettingsWrite`). Each carries the base patch of the provider's projection and,
// optionally, extra key-level edits checked against the file at the time of the write.
//
//   DotenvPatch env_base;  env_base.set = projection.env;  env_base.clear = &live::floor::gemini_floor_env;
//   EnvWrite env{env_base, &edits};
//   SettingsWrite settings{projection.settings_patch(), &edits};
//
// Every .env edit, extra ones included, goes through DotenvPatch, which refuses a value holding CR,
// LF or NUL. A settings.json holding // or /* */ comments (Gemini CLI strips them before reading
// JSON) keeps them: it is edited in place, not rewritten. Extra settings edits never change or remove the two provider-owned keys
// ("security"."auth"."selectedType" and "model"."name") that the file already holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/live/patch/dotenv.h"
#include "engine/live/patch/json.h"
#include "engine/services/provider/editors/claude.h"

namespace vevodaz::services::provider {

// One change of a .env entry; none means absent, as in JsonChange.
struct EnvChange {
  std::string key;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// The extra edits of one Gemini write; one value serves both files.
struct GeminiEdits {
  std::vector<EnvChange> env;
  std::vector<JsonChange> settings;
  ConflictPolicy policy = ConflictPolicy::Refuse;
};

class EnvWrite final : public live::LivePatch {
 public:
  EnvWrite() = default;
  EnvWrite(std::optional<live::DotenvPatch> base, const GeminiEdits* edits) : base(std::move(base)), edits(edits) {}

  std::optional<live::DotenvPatch> base;
  const GeminiEdits* edits = nullptr;  // borrowed
  // Set for a write of the user's own provider (the row made of their files). A text of the user's
  // is then written instead of what `base` makes of the current file when the two read the same:
  // the same lines apart from the provider's own variables (whose lines `base` clears and
  // rewrites), and every key with the same value. The user's lines stay as written (place,
  // "export", spacing, quotes, line ends); anything changed in between, a line edited by hand or a
  // value of the user's provider edited in the app, keeps `base`'s result. The texts tried, first
  // match wins: `original`, then the current file. Unused with extra edits.
  bool users_own = false;
  // The user's .env as it was before the engine first replaced their provider, for the switch back.
  std::optional<std::string> original;

  // The extra .env changes (compared with the first entry of each key), then `base`.
  [[nodiscard]] live::LiveResult<std::string> apply(const std::filesystem::path& path,
                                                    std::optional<std::string_view> current) const override;
};

class SettingsWrite final : public live::LivePatch {
 public:
  SettingsWrite() = default;
  SettingsWrite(std::optional<live::JsonPatch> base, const GeminiEdits* edits) : base(std::move(base)), edits(edits) {}

  std::optional<live::JsonPatch> base;
  const GeminiEdits* edits = nullptr;  // borrowed

  // The extra settings changes (compared with the file's values as seen without the provider-owned
  // keys), then `base`; written back in the file's layout.
  [[nodiscard]] live::LiveResult<std::string> apply(const std::filesystem::path& path,
                                                    std::optional<std::string_view> current) const override;
};

namespace gemini_editor {

// `current` (a settings.json holding comments, readable once they are stripped) changed to hold
// `wanted`, through the JSONC document: comments, blank lines and the layout around the change
// stay byte for byte. A text the document cannot read or cannot write back to exactly `wanted`
// is `Io` with the document's message, and nothing is produced.
[[nodiscard]] live::LiveResult<std::string> write_keeping_comments(const std::filesystem::path& path,
                                                                   std::string_view current,
                                                                   const boost::json::value& wanted);

// The value at `path` as seen without the provider-owned keys; none when nothing else remains. A
// path below a provider-owned key is returned unchanged.
std::optional<boost::json::value> strip_floor(const live::KeyPath& path, const boost::json::value& value);

// Removes the key at the end of `keys` and every object the removal leaves empty on the way up;
// true when `value` itself is now empty (false when nothing was removed or `value` is no object).
bool remove_pruning(boost::json::value& value, const std::vector<std::string>& keys);

}  // namespace gemini_editor
}  // namespace vevodaz::services::provider
