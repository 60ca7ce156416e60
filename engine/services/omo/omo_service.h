// OmoService: the OpenCode plugin family OMO, in its standard and "Slim" variants. An OpenCode
// provider of category "omo" or "omo-slim" is a plugin profile (agents, categories, further
// fields); making it current writes the profile into the variant's own file beside OpenCode's
// configuration (or, for the standard variant, into the "[opencode]" section of the unified
// document ~/.omo/omo.jsonc) and puts the variant's plugin into OpenCode's "plugin" list.
//
//   services::omo::OmoService service;                                    // the real OpenCode edit cycle
//   VZ_TRY_VOID(service.write_config_to_file(db, services::omo::kOmo));  // profile of the current provider
//   VZ_TRY_VOID(service.delete_config_file(services::omo::kOmoSlim));    // files and plugin gone
//
// Half-done changes are put back: when the plugin step fails (or faults) after the profile was
// written, the profile file gets its old bytes again; a disable that fails part-way restores every
// file it changed, last first. A restore only touches a file that still holds exactly what the
// engine wrote, so another program's later change is never overwritten (the refusal is logged).
//
// Locks: `omo_operation_lock` first, for a whole write or disable; inside it `omo_write_lock` (own
// files, the unified document's save, restores) and OpenCode's `opencode_config_lock` (the plugin
// step) are each taken and released on their own, never held together.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/core/sync_utils.h"
#include "engine/formats/json5/jsonc_document.h"
#include "engine/tools/opencode_config/document.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::services::omo {

// One plugin variant's fixed facts.
struct OmoVariant {
  std::string_view new_file_name;                  // an own file the engine creates
  std::span<const std::string_view> own_files;     // own file names, in search order
  std::string_view category;                       // provider category
  std::string_view provider_id_prefix;
  std::string_view plugin_entry;                   // written into OpenCode's "plugin"
  std::span<const std::string_view> plugin_prefixes;  // removed from "plugin" on disable
  std::string_view display_name;                   // logs
  std::string_view imported_name;
  bool has_categories = false;
};

inline constexpr std::array<std::string_view, 4> kOmoOwnFiles{"oh-my-openagent.jsonc", "oh-my-openagent.json",
                                                              "oh-my-opencode.jsonc", "oh-my-opencode.json"};
inline constexpr std::array<std::string_view, 2> kOmoPrefixes{"oh-my-openagent", "oh-my-opencode"};
inline constexpr std::array<std::string_view, 2> kSlimOwnFiles{"oh-my-opencode-slim.jsonc", "oh-my-opencode-slim.json"};
inline constexpr std::array<std::string_view, 1> kSlimPrefixes{"oh-my-opencode-slim"};

inline constexpr OmoVariant kOmo{"oh-my-openagent.jsonc", kOmoOwnFiles, "omo", "omo-", "oh-my-openagent@latest",
                                 kOmoPrefixes, "OMO", "Imported", true};
inline constexpr OmoVariant kOmoSlim{"oh-my-opencode-slim.jsonc", kSlimOwnFiles, "omo-slim", "omo-slim-",
                                     "oh-my-opencode-slim@latest", kSlimPrefixes, "OMO Slim", "Imported Slim", false};

// Held for every profile write and disable, taken before any other lock.
inline constinit sync_utils::FileOperationLock omo_operation_lock;
// Held while an own file is read and written or removed, a unified document saved, a file restored.
inline constinit sync_utils::FileOperationLock omo_write_lock;

// A profile's parts, each copied from the provider's settings.
struct ProfileData {
  std::optional<boost::json::value> agents;
  std::optional<boost::json::value> categories;  // only for a variant with categories
  std::optional<boost::json::value> other_fields;
};

// The unified OMO document; its root member "[opencode]" holds the standard variant's profile.
class UnifiedConfigDocument {
 public:
  // Errors: I/O naming the path (a missing file included); the JSONC parse error; Config "OMO
  // config contains duplicate [opencode] sections".
  [[nodiscard]] static Result<UnifiedConfigDocument> load(const std::filesystem::path& path);
  // Under `omo_write_lock`: refuses (Config "OMO config changed on disk. Please reload and try
  // again.") when the file is no longer the text loaded; writes only a changed text. Answers the
  // text now on disk.
  [[nodiscard]] static Result<std::string> save(UnifiedConfigDocument document);

  const std::filesystem::path& path() const { return path_; }
  formats::json5::JsoncDocument& document() { return document_; }

 private:
  UnifiedConfigDocument(std::filesystem::path path, formats::json5::JsoncDocument document)
      : path_(std::move(path)), document_(std::move(document)) {}
  std::filesystem::path path_;
  formats::json5::JsoncDocument document_;
};

// Where a variant's profile lives.
struct UnifiedLocation {
  std::filesystem::path path;
};
struct OwnFileLocation {
  std::filesystem::path path;
};
using ConfigLocation = std::variant<std::monostate, UnifiedLocation, OwnFileLocation>;  // monostate: none found

// Runs one edit of OpenCode's configuration (the real one is opencode_config::edit_config); tests
// pass one that fails or faults.
using OpenCodeEditor = std::function<Result<void>(const opencode_config::ConfigEdit&)>;

class OmoService {
 public:
  OmoService();
  explicit OmoService(OpenCodeEditor editor) : editor_(std::move(editor)) {}

  // Writes the profile of the variant's current "opencode" provider (an empty profile when none).
  [[nodiscard]] Result<void> write_config_to_file(database::Database& db, const OmoVariant& variant) const;
  [[nodiscard]] Result<void> write_provider_config_to_file(const Provider& provider, const OmoVariant& variant) const;
  // Writes the profile (none: an empty object) and adds the variant's plugin to OpenCode, dropping
  // the family's other entries. A failed plugin step puts the profile file back.
  [[nodiscard]] Result<void> write_profile_config(const OmoVariant& variant,
                                                  const std::optional<ProfileData>& data) const;
  // Removes the variant's "[opencode]" section, its own files and its plugin entries, as one
  // change: a failure part-way restores what was changed, then reports the first error.
  [[nodiscard]] Result<void> delete_config_file(const OmoVariant& variant) const;

  static ProfileData profile_data_from_provider(const Provider& provider, bool has_categories);
  static void insert_opt_value(boost::json::object& object, std::string_view key,
                               const std::optional<boost::json::value>& value);
  // The profile object: other fields' members, then "agents" and (with categories) "categories".
  static boost::json::object profile_object(const OmoVariant& variant, const std::optional<ProfileData>& data);
  // "omo" only: the first of <base>/.omo/omo.jsonc, omo.json that exists, loaded to prove it valid.
  [[nodiscard]] static Result<std::optional<std::filesystem::path>> find_unified_config_path(
      std::string_view category, std::span<const std::filesystem::path> base_dirs);
  [[nodiscard]] static Result<ConfigLocation> find_config_location(const OmoVariant& variant,
                                                                   std::span<const std::filesystem::path> base_dirs,
                                                                   const std::filesystem::path& opencode_dir);
  // Under `omo_write_lock`: puts `before` back (none: removes the file) when the file still holds
  // `written` (none: is absent); otherwise refuses with Config "Config changed after Vevodaz wrote
  // it; refusing to roll back {path}" and leaves it alone.
  [[nodiscard]] static Result<void> restore_config_file_if_unchanged(const std::filesystem::path& path,
                                                                     const std::optional<std::string>& written,
                                                                     const std::optional<std::string>& before);

 private:
  OpenCodeEditor editor_;
};

}  // namespace vevodaz::services::omo
