/*
 * Edits the CLI's provider document in memory and carries the result to disk together with a
 * database step. The locking entry points read the raw file once, parse those bytes, let
 * apply_provider build a changed copy, and hand both the bytes and the copy to transact. transact
 * needs those same bytes twice: to notice a change made since the read, and to restore the file
 * when the step fails. The overloads that take a database differ from the general form just in the
 * step they wrap.
 */
#include "engine/tools/copilot_config/writes.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/formats/json/helpers.h"
#include "engine/formats/json/writer.h"
#include "engine/tools/copilot_config/files.h"
#include "engine/tools/copilot_config/messages.h"
#include "engine/tools/copilot_config/validation.h"

namespace vevodaz::copilot_config {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Used for restored files as well as new ones, so a 0644 file that is written and then rolled back
// ends up 0600.
constexpr mode_t kPrivate = 0600;

std::mutex hooks_mutex;
// Hands out a bare reference, so callers must hold hooks_mutex while they use it.
WriteHooks& hooks_storage() {
  static WriteHooks hooks;
  return hooks;
}
WriteHooks current_hooks() {
  // Returns a copy, so the mutex is free again before a hook runs and a hook may itself set new
  // hooks.
  std::scoped_lock guard(hooks_mutex);
  return hooks_storage();
}

bool is_owned_by(const json::value& v, std::string_view id) {
  // An entry that is no object, or whose provider is missing or not a string, belongs to no card;
  // the filters below therefore keep it.
  const json::object* o = v.if_object();
  const json::value* owner = o ? o->if_contains("provider") : nullptr;
  return owner && owner->is_string() && owner->get_string() == id;
}

// The pretty form the CLI's own files use, with a final line feed.
Result<std::string> serialise(const json::object& document) {
  auto text = formats::json::write_pretty(json::value(document));
  if (!text) return std::unexpected(AppError::config(text.error().to_string()));
  text->push_back('\n');
  return std::move(*text);
}

bool has_card(const json::object& document, std::string_view id) {
  const auto names = card_names(json::value(document));
  return std::find(names.begin(), names.end(), id) != names.end();
}

}  // namespace

void set_write_hooks_for_testing(WriteHooks hooks) {
  std::scoped_lock guard(hooks_mutex);
  hooks_storage() = std::move(hooks);
}

AppError external_change(const fs::path& path) { return localized(Text::Changed, {path_display(path)}); }

Result<json::object> apply_provider(const json::value& document, std::string_view id,
                                    const std::optional<json::value>& settings, bool reject_existing) {
  if (!document.is_object()) return std::unexpected(localized(Text::DocumentNotObject));
  // Edits go into this copy, so an error return halfway leaves the caller's document as it was.
  json::object doc = document.get_object();
  std::optional<std::size_t> found;
  if (const json::value* providers = doc.if_contains("providers"); providers && providers->is_array()) {
    const json::array& cards = providers->get_array();
    for (std::size_t i = 0; i < cards.size() && !found; ++i) {
      const json::object* card = cards[i].if_object();
      const json::value* name = card ? card->if_contains("name") : nullptr;
      // The first card of that name wins; a second one with the same name is neither replaced nor
      // erased here.
      if (name && name->is_string() && name->get_string() == id) found = i;
    }
  }

  if (!settings) {
    if (!found) return doc;
    // `found` is set only when "providers" is an array, so get_array cannot fail here.
    json::array& cards = doc["providers"].get_array();
    cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(*found));
    if (json::value* models = doc.if_contains("models"); models && models->is_array()) {
      json::array& entries = models->get_array();
      json::array kept;
      for (json::value& entry : entries) {
        if (!is_owned_by(entry, id)) kept.push_back(std::move(entry));
      }
      entries = std::move(kept);
    }
    VZ_TRY_VOID(validate_document(json::value(doc)));
    return doc;
  }

  // The settings are checked before the name, so bad settings for an existing card are reported as
  // bad settings.
  VZ_TRY_VOID(validate_card(id, *settings));
  if (reject_existing && found) return std::unexpected(localized(Text::ProviderExists, {id}));
  VZ_TRY(json::object card, provider_entry(id, *settings));
  VZ_TRY(json::array new_entries, model_entries(id, *settings));

  // Only a missing key is filled in. A key that holds something else, null included, is refused
  // below instead of being overwritten.
  if (!doc.contains("providers")) doc["providers"] = json::array();
  json::value& providers = doc["providers"];
  if (!providers.is_array()) return std::unexpected(localized(Text::ProvidersNotArray));
  // The old card is replaced as a whole: provider_entry sees just the id and the settings, so no
  // field of the old card is merged in.
  if (found) {
    providers.get_array()[*found] = std::move(card);
  } else {
    providers.get_array().push_back(std::move(card));
  }

  if (!doc.contains("models")) doc["models"] = json::array();
  json::value& models = doc["models"];
  if (!models.is_array()) return std::unexpected(localized(Text::DocumentModelsNotArray));
  json::array& entries = models.get_array();
  // The end of the list stands for a card that owns no models yet.
  std::size_t first = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (is_owned_by(entries[i], id)) {
      first = i;
      break;
    }
  }
  json::array kept;
  for (json::value& entry : entries) {
    if (!is_owned_by(entry, id)) kept.push_back(std::move(entry));
  }
  // Entries ahead of `first` are all kept, so the index still marks the same gap. With a1, old1,
  // z1, old2 and the card owning both old ones, `first` is 1, `kept` is a1, z1, and n1, n2 go in
  // at 1: a1, n1, n2, z1.
  const std::size_t at = std::min(first, kept.size());
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), new_entries.begin(), new_entries.end());
  entries = std::move(kept);

  VZ_TRY_VOID(validate_document(json::value(doc), id));
  return doc;
}

Result<void> transact(const fs::path& path, const std::optional<std::string>& previous, const json::object& updated,
                      const DatabaseStep& step) {
  const WriteHooks hooks = current_hooks();
  // Kept until the end, because rollback compares the file with these exact bytes.
  VZ_TRY(const std::string written, serialise(updated));
  VZ_TRY(config::StagedWrite staged, config::stage_write(path, written, kPrivate, false));
  if (hooks.after_stage) hooks.after_stage();
  auto now = read_raw(path);
  if (!now) {
    std::move(staged).discard();
    return std::unexpected(std::move(now).error());
  }
  // With no file at the first read `previous` is empty, so a file that has appeared since then
  // differs as well.
  if (*now != previous) {
    std::move(staged).discard();
    return std::unexpected(external_change(path));
  }
  // Copied out before commit consumes `staged`; rollback needs it to delete a newly created file.
  const fs::path target = staged.target();
  VZ_TRY_VOID(std::move(staged).commit());
  if (hooks.after_commit) hooks.after_commit();
  VZ_TRY(json::object back, read_providers(path));
  // Values are compared here, not bytes. On a mismatch the file holds another program's content,
  // so this returns without a rollback and before the database step.
  if (!formats::json::equal(json::value(std::move(back)), json::value(updated))) {
    return std::unexpected(external_change(path));
  }

  // Puts the previous bytes back (or deletes the file this write created), but only while the file
  // still holds exactly what was written: a later change by another program wins.
  auto rollback = [&]() -> Result<void> {
    std::optional<config::StagedWrite> restore;
    if (previous) {
      // Staged before the file is looked at again, so that only the commit stands between the
      // comparison and the restore.
      VZ_TRY(config::StagedWrite s, config::stage_write(path, *previous, kPrivate, false));
      restore.emplace(std::move(s));
    }
    auto current = read_raw(path);
    if (!current) {
      if (restore) std::move(*restore).discard();
      return std::unexpected(std::move(current).error());
    }
    // A file that has been deleted meanwhile does not equal `written` either, and is not
    // recreated.
    if (*current == written) {
      if (restore) return std::move(*restore).commit();
      std::error_code ec;
      // remove returns false without an error when the file is already gone, which counts as
      // restored.
      if (!fs::remove(target, ec) && ec) return std::unexpected(AppError::io(target, IoError(ec)));
      return {};
    }
    if (restore) std::move(*restore).discard();
    log::get("copilot_config")->warn("{} changed after Vevodaz wrote it; not rolling back", path_display(path));
    return {};
  };

  // An exception is held in `outcome` so that the rollback can run before it goes on; a returned
  // error comes back in `stepped` and is rolled back below. An empty step counts as success.
  auto outcome = sync_utils::run_guarded([&]() -> Result<void> { return step ? step() : Result<void>{}; });
  Result<void> stepped = sync_utils::resume_after_rollback(std::move(outcome), rollback);
  if (stepped) return {};
  auto rolled = rollback();
  if (rolled) return stepped;
  return std::unexpected(AppError::message(fmt::format("Config update failed ({}); restoring {} also failed: {}",
                                                       stepped.error().to_string(), path_display(path),
                                                       rolled.error().to_string())));
}

Result<void> add_and_commit(std::string_view id, const json::value& settings, database::Database& db,
                            const Provider& provider) {
  // Declared first and so released last, after the step and any rollback have finished.
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  const fs::path path = providers_path();
  VZ_TRY(auto previous, read_raw(path));
  VZ_TRY(json::object document, parse_providers(path, previous));
  auto step = [&db, &provider]() { return db.save_provider(AppType::Copilot, provider); };
  // An existing card ends the work here, without its settings being compared or checked.
  if (has_card(document, id)) return step();
  VZ_TRY(json::object updated, apply_provider(json::value(std::move(document)), id, settings, true));
  return transact(path, previous, updated, step);
}

Result<void> save_and_commit(std::string_view id, const std::optional<json::value>& settings, bool reject_existing,
                             const DatabaseStep& step) {
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  const fs::path path = providers_path();
  VZ_TRY(auto previous, read_raw(path));
  VZ_TRY(json::object document, parse_providers(path, previous));
  const json::value before(std::move(document));
  std::optional<std::string> selected;
  // The selection matters only when the card exists, so adding a new card does not depend on being
  // able to read the selected model.
  if (has_card(before.get_object(), id)) {
    VZ_TRY(auto model, selected_model());
    selected = std::move(model);
  }
  VZ_TRY_VOID(check_default(selected, before, id, settings));
  VZ_TRY(json::object updated, apply_provider(before, id, settings, reject_existing));
  // Equal values leave no file change to undo, so the step runs without transact. Removing an id
  // that has no card ends up here.
  if (formats::json::equal(json::value(updated), before)) return step ? step() : Result<void>{};
  return transact(path, previous, updated, step);
}

Result<void> save_and_commit(std::string_view id, const json::value& settings, bool reject_existing,
                             database::Database& db, const Provider& provider) {
  return save_and_commit(id, std::optional<json::value>(settings), reject_existing,
                         [&db, &provider]() { return db.save_provider(AppType::Copilot, provider); });
}

Result<void> save_and_commit(std::string_view id, database::Database& db) {
  // The step captures this string by reference; that holds because the step runs before the call
  // returns.
  const std::string key(id);
  return save_and_commit(id, std::nullopt, false, [&db, &key]() { return db.delete_provider(AppType::Copilot, key); });
}

}  // namespace vevodaz::copilot_config
