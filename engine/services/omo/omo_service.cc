/*
 * Stores a plugin profile as JSON and brings OpenCode's plugin list into line with it, or takes
 * both away again. A write builds the profile object, picks the file to hold it (the shared
 * document before the variant's own files), writes it, and only then runs the plugin edit through
 * editor_. A disable keeps the same order: files first, plugin list last. Both remember the old
 * and new text of what they changed, so that restore_config_file_if_unchanged can undo it when a
 * later step fails or throws.
 */
#include "engine/services/omo/omo_service.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/core/app_type.h"
#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/formats/text/utf8.h"
#include "engine/tools/opencode_config/providers.h"

namespace vevodaz::services::omo {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The brackets are part of the member's name; the key is looked up literally, not as a path.
constexpr std::string_view kUnifiedSection = "[opencode]";
// Enabling one variant strips entries of the whole family, so the variants replace each other. The
// slim name needs its own place here, because the prefix "oh-my-opencode" does not match
// "oh-my-opencode-slim@latest".
constexpr std::array<std::string_view, 3> kFamily{"oh-my-openagent", "oh-my-opencode", "oh-my-opencode-slim"};

auto logger() { return log::get("services::omo"); }

std::string quoted(const fs::path& path) { return fmt::format("\"{}\"", path_display(path)); }

std::vector<fs::path> base_directories() { return {config::get_home_dir()}; }

// One file changed by a disable, for its roll-back.
struct ChangeRecord {
  // A record reads as a transition: before is the text to put back, written the text that must
  // still be on disk for that to happen. An unset written means the disable removed the file.
  fs::path path;
  std::optional<std::string> before;
  std::optional<std::string> written;
};

// A file that is already gone counts as removed, so undoing a creation succeeds even if the file
// vanished meanwhile.
Result<void> remove_file(const fs::path& path) {
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
}

// The variant's plugin, once, in place of every entry of the OMO family.
void enable_plugin(json::object& root, const OmoVariant& variant) {
  const std::vector<std::string_view> family(kFamily.begin(), kFamily.end());
  // A missing member and one of the wrong type are treated alike: a fresh one-entry list replaces
  // them, so a plain string there is lost.
  auto* plugin = root.if_contains("plugin");
  if (!plugin || !plugin->is_array()) {
    root["plugin"] = json::array{json::string(variant.plugin_entry)};
    return;
  }
  json::array kept;
  bool seen = false;
  for (auto& element : plugin->get_array()) {
    if (element.is_string()) {
      const std::string_view name = element.get_string();
      if (name == variant.plugin_entry) {
        if (seen) continue;
        seen = true;
      } else if (opencode_config::matches_any_plugin_prefix(name, family)) {
        continue;
      }
    }
    // Entries that are not strings land here untouched, as do plugins outside the family.
    kept.push_back(std::move(element));
  }
  // With no exact entry in the old list, the plugin goes to the end, after the entries that were
  // kept.
  if (!seen) kept.emplace_back(json::string(variant.plugin_entry));
  *plugin = std::move(kept);
}

// Drops the variant's entries; a list left empty by that goes too (an already empty one stays).
void disable_plugin(json::object& root, const OmoVariant& variant) {
  auto* plugin = root.if_contains("plugin");
  if (!plugin || !plugin->is_array()) return;
  // Only this variant's prefixes count here, not the family's, so disabling one variant leaves the
  // other's entry in the list.
  const std::vector<std::string_view> prefixes(variant.plugin_prefixes.begin(), variant.plugin_prefixes.end());
  auto& array = plugin->get_array();
  const bool had_elements = !array.empty();
  json::array kept;
  for (auto& element : array) {
    if (element.is_string() && opencode_config::matches_any_plugin_prefix(element.get_string(), prefixes)) continue;
    kept.push_back(std::move(element));
  }
  if (had_elements && kept.empty()) {
    // stable_erase keeps the remaining members in order; a plain erase would move the last member
    // into the gap and reshuffle the user's file.
    root.stable_erase("plugin");
  } else {
    *plugin = std::move(kept);
  }
}

}  // namespace

OmoService::OmoService() : editor_([](const opencode_config::ConfigEdit& edit) { return opencode_config::edit_config(edit); }) {}

// ---- unified document ----

Result<UnifiedConfigDocument> UnifiedConfigDocument::load(const fs::path& path) {
  VZ_TRY(std::optional<std::string> bytes, opencode_config::read_bytes(path));
  // No bytes means no file. That is an error here, so callers check for existence first.
  if (!bytes) return std::unexpected(AppError::io(path, IoError::from_errno(ENOENT)));
  // Checked before parsing, so bad encoding is reported as an I/O error with the path and not as a
  // syntax error.
  if (!formats::text::is_valid_utf8(*bytes)) {
    return std::unexpected(AppError::io(
        path, IoError(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8")));
  }
  auto document = formats::json5::JsoncDocument::parse(*bytes);
  if (!document) return std::unexpected(AppError::config(document.error().message));
  // Counted on the document itself, because a parsed object holds one member per name and could
  // not show the repeat. Zero sections is fine; two or more would leave it unclear which one to
  // edit.
  auto count = document->root_key_count(kUnifiedSection);
  if (!count) return std::unexpected(AppError::config(count.error().message));
  if (*count >= 2) return std::unexpected(AppError::config("OMO config contains duplicate [opencode] sections"));
  return UnifiedConfigDocument(path, std::move(*document));
}

Result<std::string> UnifiedConfigDocument::save(UnifiedConfigDocument document) {
  // Held from the read to the commit, so no other holder of this lock can write between the
  // comparison and the replacement.
  auto guard = sync_utils::lock_file_operation(omo_write_lock);
  // This is the edited text, while source() still gives the text as loaded. The edited one is what
  // gets written, the loaded one is what the disk must match.
  auto text = document.document_.validated_source();
  if (!text) return std::unexpected(AppError::config(text.error().message));
  VZ_TRY(std::optional<std::string> on_disk, opencode_config::read_bytes(document.path_));
  if (!on_disk) return std::unexpected(AppError::io(document.path_, IoError::from_errno(ENOENT)));
  if (*on_disk != document.document_.source()) {
    return std::unexpected(AppError::config("OMO config changed on disk. Please reload and try again."));
  }
  // An edit that ends in the same text leaves the file alone and still answers with the text on
  // disk.
  if (*text == *on_disk) return std::move(*text);
  VZ_TRY(config::StagedWrite staged, config::stage_write(document.path_, *text, std::nullopt, false));
  VZ_TRY_VOID(std::move(staged).commit());
  return std::move(*text);
}

// ---- profile data ----

ProfileData OmoService::profile_data_from_provider(const Provider& provider, bool has_categories) {
  ProfileData data;
  // Settings that are not an object give a profile with no parts, which is later written as {} and
  // not reported as an error.
  const auto* settings = provider.settings_config.if_object();
  if (!settings) return data;
  if (const auto* v = settings->if_contains("agents")) data.agents = *v;
  if (has_categories) {
    if (const auto* v = settings->if_contains("categories")) data.categories = *v;
  }
  if (const auto* v = settings->if_contains("otherFields")) data.other_fields = *v;
  return data;
}

void OmoService::insert_opt_value(json::object& object, std::string_view key, const std::optional<json::value>& value) {
  // An unset value leaves a member already under that key in place. A JSON null counts as set and
  // is written.
  if (value) object[key] = *value;
}

json::object OmoService::profile_object(const OmoVariant& variant, const std::optional<ProfileData>& data) {
  json::object profile;
  if (!data) return profile;
  // The other fields go in first so that the dedicated parts overwrite them.
  // {"z":1,"agents":{"old":{}},"a":2} with agents {"new":{}} gives
  // {"z":1,"agents":{"new":{}},"a":2}: the value changes, the position stays. Other fields that
  // are not an object are ignored.
  if (data->other_fields && data->other_fields->is_object()) profile = data->other_fields->get_object();
  insert_opt_value(profile, "agents", data->agents);
  // This skips only the dedicated part; a "categories" member inside the other fields stays, even
  // for a variant without categories.
  if (variant.has_categories) insert_opt_value(profile, "categories", data->categories);
  return profile;
}

// ---- locations ----

Result<std::optional<fs::path>> OmoService::find_unified_config_path(std::string_view category,
                                                                     std::span<const fs::path> base_dirs) {
  // Other categories get "none" without a look at the disk, so a broken shared document cannot
  // block them.
  if (category != kOmo.category) return std::optional<fs::path>();
  for (const auto& base : base_dirs) {
    for (std::string_view name : {"omo.jsonc", "omo.json"}) {
      fs::path path = base / ".omo" / name;
      VZ_TRY(bool exists, opencode_config::path_exists(path));
      if (!exists) continue;
      // The loaded document is dropped; only its success matters. A file that exists but does not
      // load ends the search with its error, and the search does not fall through to the next name
      // or to an own file.
      VZ_TRY_VOID(UnifiedConfigDocument::load(path));
      return std::optional<fs::path>(std::move(path));
    }
  }
  return std::optional<fs::path>();
}

Result<ConfigLocation> OmoService::find_config_location(const OmoVariant& variant, std::span<const fs::path> base_dirs,
                                                        const fs::path& opencode_dir) {
  // The shared document wins over own files, which are not even looked at when it exists.
  VZ_TRY(auto unified, find_unified_config_path(variant.category, base_dirs));
  if (unified) return ConfigLocation(UnifiedLocation{std::move(*unified)});
  for (std::string_view name : variant.own_files) {
    fs::path path = opencode_dir / name;
    // An unreadable entry counts as missing here: only a file we can see is the variant's file.
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!ec && fs::exists(status)) return ConfigLocation(OwnFileLocation{std::move(path)});
  }
  return ConfigLocation(std::monostate{});
}

// ---- restore ----

Result<void> OmoService::restore_config_file_if_unchanged(const fs::path& path, const std::optional<std::string>& written,
                                                          const std::optional<std::string>& before) {
  auto guard = sync_utils::lock_file_operation(omo_write_lock);
  VZ_TRY(std::optional<std::string> on_disk, opencode_config::read_bytes(path));
  // Two unset values compare equal, so a removed file must still be absent; one that has
  // reappeared is refused just like one with other text.
  if (on_disk != written) {
    return std::unexpected(
        AppError::config(fmt::format("Config changed after Vevodaz wrote it; refusing to roll back {}", path_display(path))));
  }
  // No earlier text means the write created the file, so undoing it is a removal.
  if (!before) return remove_file(path);
  VZ_TRY(config::StagedWrite staged, config::stage_write(path, *before, std::nullopt, false));
  return std::move(staged).commit();
}

// ---- write ----

Result<void> OmoService::write_config_to_file(database::Database& db, const OmoVariant& variant) const {
  // Without a current provider the data stays unset, and an empty profile is written with the
  // plugin still enabled.
  VZ_TRY(std::optional<Provider> current, db.get_current_omo_provider(AppType::OpenCode, variant.category));
  std::optional<ProfileData> data;
  if (current) data = profile_data_from_provider(*current, variant.has_categories);
  return write_profile_config(variant, data);
}

Result<void> OmoService::write_provider_config_to_file(const Provider& provider, const OmoVariant& variant) const {
  return write_profile_config(variant, profile_data_from_provider(provider, variant.has_categories));
}

Result<void> OmoService::write_profile_config(const OmoVariant& variant, const std::optional<ProfileData>& data) const {
  auto operation = sync_utils::lock_file_operation(omo_operation_lock);
  VZ_TRY(fs::path opencode_path, opencode_config::get_opencode_config_path());
  const fs::path opencode_dir = opencode_path.parent_path();
  const json::object profile = profile_object(variant, data);
  const std::vector<fs::path> bases = base_directories();
  VZ_TRY(ConfigLocation location, find_config_location(variant, bases, opencode_dir));
  // From here on the location holds one of the two path alternatives, which the std::get calls
  // below rely on.
  if (std::holds_alternative<std::monostate>(location)) location = OwnFileLocation{opencode_dir / variant.new_file_name};
  const fs::path target = std::holds_alternative<UnifiedLocation>(location) ? std::get<UnifiedLocation>(location).path
                                                                             : std::get<OwnFileLocation>(location).path;
  VZ_TRY_VOID(config::create_parent_dirs(target.parent_path()));

  // What the profile step changed, for a roll-back: none written means nothing to put back.
  std::optional<std::string> before;
  std::optional<std::string> written;
  if (std::holds_alternative<OwnFileLocation>(location)) {
    auto guard = sync_utils::lock_file_operation(omo_write_lock);
    // Read under the same lock as the write that follows, so the saved text is what that write
    // replaces.
    VZ_TRY(before, opencode_config::read_bytes(target));
    // An own file is rewritten whole with its keys sorted; comments and members from its earlier
    // text are not carried over.
    VZ_TRY(std::string bytes, config::sorted_json_bytes(json::value(profile)));
    VZ_TRY_VOID(config::atomic_write(target, bytes));
    // Set only after the write has succeeded, because a set value is what arms the roll-back.
    written = std::move(bytes);
  } else {
    // omo_write_lock is not taken here: save() takes it itself, and detects a change made since
    // this load.
    VZ_TRY(UnifiedConfigDocument unified, UnifiedConfigDocument::load(target));
    json::value root = unified.document().value();
    auto& object = root.as_object();
    if (const auto* section = object.if_contains(kUnifiedSection); section && !section->is_object()) {
      return std::unexpected(
          AppError::config(fmt::format("OMO [opencode] section must be an object: {}", path_display(target))));
    }
    // Replaces the whole section without merging; the document's other members stay as they are.
    object[kUnifiedSection] = profile;
    auto changed = unified.document().apply(root);
    if (!changed) return std::unexpected(AppError::config(changed.error().message));
    // If the section already held this profile, nothing is saved and written stays unset. The
    // plugin step below still runs.
    if (*changed) {
      // Copied before the document is moved into save(), as it is the text a roll-back must
      // restore.
      std::string source = unified.document().source();
      VZ_TRY(std::string saved, UnifiedConfigDocument::save(std::move(unified)));
      before = std::move(source);
      written = std::move(saved);
    }
  }
  const bool wrote = written.has_value();

  const auto rollback = [&]() -> Result<void> {
    if (!wrote) return {};
    return restore_config_file_if_unchanged(target, written, before);
  };
  // The guard turns a fault in the plugin step into an outcome, which gives the roll-back a chance
  // to run first. The write lock has been released by now.
  auto outcome = sync_utils::run_guarded([&]() -> Result<void> {
    return editor_([&](json::object& root) -> Result<void> {
      enable_plugin(root, variant);
      return {};
    });
  });
  if (!outcome.faulted()) {
    auto& result = std::get<0>(outcome.value);
    if (!result) {
      // A failed roll-back is only logged; the caller gets the plugin step's error, which is the
      // cause.
      if (auto restored = rollback(); !restored) {
        logger()->warn("Failed to roll back {} config after plugin sync error: {}", variant.display_name,
                       restored.error().to_string());
      }
      return result;
    }
    if (wrote) logger()->info("{} config written to {}", variant.display_name, quoted(target));
    return {};
  }
  // Puts the profile file back, then lets the fault go on to the caller.
  return sync_utils::resume_after_rollback(std::move(outcome), rollback);
}

// ---- disable ----

Result<void> OmoService::delete_config_file(const OmoVariant& variant) const {
  auto operation = sync_utils::lock_file_operation(omo_operation_lock);
  VZ_TRY(fs::path opencode_path, opencode_config::get_opencode_config_path());
  const fs::path opencode_dir = opencode_path.parent_path();
  const std::vector<fs::path> bases = base_directories();
  // Loads the shared document before anything is changed, so a broken one stops the disable with
  // the files intact.
  VZ_TRY(auto unified_path, find_unified_config_path(variant.category, bases));
  std::vector<fs::path> own_files;
  for (std::string_view name : variant.own_files) {
    fs::path path = opencode_dir / name;
    // Stricter than find_config_location: a check that fails ends the disable and is not taken as
    // "missing", since the file would otherwise be left behind unnoticed.
    VZ_TRY(bool exists, opencode_config::path_exists(path));
    if (exists) own_files.push_back(std::move(path));
  }

  std::vector<ChangeRecord> changes;
  const auto steps = [&]() -> Result<void> {
    if (unified_path) {
      VZ_TRY(UnifiedConfigDocument unified, UnifiedConfigDocument::load(*unified_path));
      json::value root = unified.document().value();
      // Drops the section whatever its type, so a value such as 3, which a write refuses, can
      // still be removed.
      root.as_object().stable_erase(kUnifiedSection);
      auto changed = unified.document().apply(root);
      if (!changed) return std::unexpected(AppError::config(changed.error().message));
      if (*changed) {
        std::string source = unified.document().source();
        VZ_TRY(std::string saved, UnifiedConfigDocument::save(std::move(unified)));
        // Recorded only once the save has succeeded, so the roll-back covers completed changes
        // only.
        changes.push_back({*unified_path, std::move(source), std::move(saved)});
      }
    }
    for (const fs::path& path : own_files) {
      auto guard = sync_utils::lock_file_operation(omo_write_lock);
      VZ_TRY(std::optional<std::string> bytes, opencode_config::read_bytes(path));
      // The file vanished after it was listed. There is nothing to remove or to restore.
      if (!bytes) continue;
      if (std::remove(path.c_str()) != 0) return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
      changes.push_back({path, std::move(bytes), std::nullopt});
    }
    // The plugin list is edited last, so a failure here leaves only the recorded files to put
    // back.
    return editor_([&](json::object& root) -> Result<void> {
      disable_plugin(root, variant);
      return {};
    });
  };
  const auto rollback = [&]() -> Result<void> {
    // One refused or failed restore is logged and the loop goes on, so the other files still get
    // their text back.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (auto restored = restore_config_file_if_unchanged(it->path, it->written, it->before); !restored) {
        logger()->warn("Failed to roll back OMO disable change at {}: {}", quoted(it->path),
                       restored.error().to_string());
      }
    }
    return {};
  };
  auto outcome = sync_utils::run_guarded(steps);
  // A fault is handled before the result is read, since a faulted run has no result to look at.
  if (outcome.faulted()) return sync_utils::resume_after_rollback(std::move(outcome), rollback);
  auto& result = std::get<0>(outcome.value);
  if (!result) {
    (void)rollback();
    return result;
  }
  // Only file changes are logged; a disable that touched nothing but the plugin list leaves no
  // line here.
  if (!changes.empty()) {
    std::vector<std::string> paths;
    for (const auto& c : changes) paths.push_back(quoted(c.path));
    logger()->info("{} config files updated or deleted: [{}]", variant.display_name, fmt::join(paths, ", "));
  }
  return {};
}

}  // namespace vevodaz::services::omo
