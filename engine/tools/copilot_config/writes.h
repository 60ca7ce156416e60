// Writing the engine's provider cards into GitHub Copilot CLI's providers.json, in step with the
// provider's database row.
//
//   VZ_TRY_VOID(copilot_config::add_and_commit(id, settings, db, provider));           // enable in the CLI
//   VZ_TRY_VOID(copilot_config::save_and_commit(id, settings, /*reject_existing=*/true, db, provider));
//   VZ_TRY_VOID(copilot_config::save_and_commit(id, db));                              // remove card and row
//
// One write, under WRITE_LOCK from the first read to the end of the database step and any rollback:
// read the file, check and change the document in memory, stage the new bytes beside the file
// (pretty JSON, final line feed, 0600), commit them only when the file still holds the bytes read
// (another program's change is never written over: "copilot.providers.changed"), read the file back
// and compare values, run the database step, and when that fails put the previous bytes back (or
// delete a file this write created) only while the file still holds exactly the bytes written; a
// file changed since is left alone with a warning. A database step that throws gets the same
// rollback before the exception continues. An update that changes no value (a reorder included)
// does not touch the file. Other programs are not locked out: the comparisons are what keep their
// changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::copilot_config {

// Held by every write of providers.json in this process, database step and rollback included.
inline constinit sync_utils::FileOperationLock WRITE_LOCK;

// The database step of a write; its failure (or exception) rolls the file back.
using DatabaseStep = std::function<Result<void>()>;

// `document` with the card `id` and its models added or replaced (settings) or removed (none); the
// given document is not changed. Adding checks the card first (validate_card) and, with
// `reject_existing`, refuses an existing card ("copilot.provider.exists"); a replaced card keeps its
// index, new models go where the card's first old model was (else at the end). The changed document
// is checked whole (validate_document). Removing a card that is not there returns the document as
// it was, unchecked.
[[nodiscard]] Result<boost::json::object> apply_provider(const boost::json::value& document, std::string_view id,
                                                         const std::optional<boost::json::value>& settings,
                                                         bool reject_existing);

// Enables a stored provider in the CLI: a card already named `id` leaves the file untouched and only
// saves `provider`; otherwise the card is added and `provider` saved in one write.
[[nodiscard]] Result<void> add_and_commit(std::string_view id, const boost::json::value& settings,
                                          database::Database& db, const Provider& provider);
// Adds or replaces the card and saves `provider` (update form).
[[nodiscard]] Result<void> save_and_commit(std::string_view id, const boost::json::value& settings,
                                           bool reject_existing, database::Database& db, const Provider& provider);
// Removes the card and its models and deletes the row (removal form). The CLI's selected model keeps
// its card: removing it is refused ("copilot.provider.default_cannot_remove").
[[nodiscard]] Result<void> save_and_commit(std::string_view id, database::Database& db);
// Both forms over any database step: the default-model guard, apply_provider, then (when the value
// changed) transact; an unchanged document runs the step alone.
[[nodiscard]] Result<void> save_and_commit(std::string_view id, const std::optional<boost::json::value>& settings,
                                           bool reject_existing, const DatabaseStep& step);

// "copilot.providers.changed" naming `path`.
AppError external_change(const std::filesystem::path& path);

// Stages `updated` beside `path`, commits it when the file still holds `previous` (none: missing),
// reads it back, runs `step`, and rolls back as described above. Call with WRITE_LOCK held.
[[nodiscard]] Result<void> transact(const std::filesystem::path& path, const std::optional<std::string>& previous,
                                    const boost::json::object& updated, const DatabaseStep& step);

// Test seams: called, when set, right after the new bytes are staged (before the comparison that
// guards the commit) and right after the commit (before the read-back). Not for production use.
struct WriteHooks {
  std::function<void()> after_stage;
  std::function<void()> after_commit;
};
void set_write_hooks_for_testing(WriteHooks hooks);

}  // namespace vevodaz::copilot_config
