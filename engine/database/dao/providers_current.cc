// The current provider, sort indexes, custom endpoints and the OpenCode plugin categories'
// current rows.
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/database/dao/dao_util.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"

namespace vevodaz::database {

using detail::db_error;
using detail::to_app;

// Returns an empty optional when no row of the tool carries the flag, which is a normal result and
// not an error. The query has no ORDER BY, so where several rows are flagged, as can happen when
// different plugin categories each hold one, which id comes back is left to SQLite.
Result<std::optional<std::string>> Database::get_current_provider(AppType app) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare("SELECT id FROM providers WHERE app_type = ?1 AND is_current = 1 LIMIT 1")));
  VZ_TRY_VOID(to_app(st.bind(1, as_str(app))));
  VZ_TRY(bool has_row, to_app(st.step()));
  if (!has_row) return std::optional<std::string>{};
  VZ_TRY(std::string id, to_app(st.text(0)));
  return std::optional<std::string>(std::move(id));
}

// Switches the current provider for a whole tool by clearing its flags and then setting one,
// inside a single transaction. Unlike set_omo_provider_current, it does not look at how many rows
// the second update changed. An unknown id therefore succeeds and leaves the tool with no current
// provider.
Result<void> Database::set_current_provider(AppType app, std::string_view id) {
  VZ_TRY(auto conn, lock_recovering(*this));
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // The clearing takes no account of category, so rows flagged through set_omo_provider_current
  // lose their flag here too. It has to run before the next update, which would otherwise be
  // undone.
  VZ_TRY_VOID(detail::exec(*conn, "UPDATE providers SET is_current = 0 WHERE app_type = ?1", as_str(app)));
  VZ_TRY_VOID(detail::exec(*conn, "UPDATE providers SET is_current = 1 WHERE id = ?1 AND app_type = ?2", id,
                           as_str(app)));
  return to_app(tx->commit());
}

// Gives the position after the highest one stored for the tool, so stored indexes 0 and 4 give 5.
// Gaps are not filled, and nothing is reserved: two calls with no save between them return the
// same number.
Result<std::uint64_t> Database::next_sort_index_for_app(AppType app) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare("SELECT MAX(sort_index) FROM providers WHERE app_type = ?1")));
  VZ_TRY_VOID(to_app(st.bind(1, as_str(app))));
  VZ_TRY(bool has_row, to_app(st.step()));
  // An aggregate without GROUP BY yields one row even over an empty table, so a missing row here
  // is an error and does not mean "no providers".
  if (!has_row) return std::unexpected(db_error(detail::no_rows()));
  VZ_TRY(auto max, to_app(detail::optional_int64(st, 0)));
  // MAX ignores NULLs and is itself NULL when the tool has no rows or none of them has a sort
  // index. Numbering then starts at 0.
  if (!max) return std::uint64_t{0};
  // A hand-stored negative maximum, or one at the top of the range, has no next index.
  if (*max < -1 || *max == INT64_MAX) {
    return std::unexpected(AppError::database(fmt::format("Integer {} out of range at index 0", *max)));
  }
  // The check above keeps the sum between 0 and INT64_MAX, so neither the addition nor the cast
  // can wrap. The lowest accepted maximum, -1, gives 0.
  return static_cast<std::uint64_t>(*max + 1);
}

// EXISTS yields one row holding 0 or 1, so the answer is in the value and a missing row is an
// error.
Result<bool> Database::has_any_provider_for_app(AppType app) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare("SELECT EXISTS(SELECT 1 FROM providers WHERE app_type = ?1)")));
  VZ_TRY_VOID(to_app(st.bind(1, as_str(app))));
  VZ_TRY(bool has_row, to_app(st.step()));
  if (!has_row) return std::unexpected(db_error(detail::no_rows()));
  return to_app(st.boolean(0));
}

// Adds a row without looking for an equal one, so the same URL added twice is stored twice;
// load_providers merges such rows by URL. The provider must already exist for this tool, or the
// foreign key rejects the insert.
Result<void> Database::add_custom_endpoint(AppType app, std::string_view provider_id, std::string_view url) {
  // Taken before the lock, so time spent waiting for the connection does not shift added_at.
  const std::int64_t now = detail::now_millis();
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY_VOID(detail::exec(*conn,
                           "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) VALUES (?1, ?2, ?3, ?4)",
                           provider_id, as_str(app), url, now));
  return {};
}

// ---- OpenCode plugin categories ----

Result<bool> Database::is_omo_provider_current(AppType app, std::string_view id, std::string_view category) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare(
                      "SELECT is_current FROM providers WHERE id = ?1 AND app_type = ?2 AND category = ?3")));
  VZ_TRY_VOID(to_app(st.bind_all(id, as_str(app), category)));
  VZ_TRY(bool has_row, to_app(st.step()));
  // An unknown id and an id stored under another category both end here and count as not current.
  // The comparison is exact, so "OMO" does not match "omo".
  if (!has_row) return false;
  return to_app(st.boolean(0));
}

// Copies the column texts out first and parses them afterwards. Settings are parsed before meta,
// so when both are broken the error names settings_config.
Result<std::optional<Provider>> Database::get_current_omo_provider(AppType app, std::string_view category) {
  std::string id, name, settings_text, meta_text;
  std::optional<std::int64_t> created_at;
  std::optional<std::uint64_t> sort_index;
  std::optional<std::string> notes;
  {
    // The connection and the statement live in this block only, so the lock is released before any
    // JSON is parsed.
    VZ_TRY(auto conn, lock_recovering(*this));
    VZ_TRY(auto st, to_app(conn->prepare(
                        "SELECT id, name, settings_config, category, created_at, sort_index, notes, meta "
                        "FROM providers WHERE app_type = ?1 AND category = ?2 AND is_current = 1 LIMIT 1")));
    VZ_TRY_VOID(to_app(st.bind_all(as_str(app), category)));
    VZ_TRY(bool has_row, to_app(st.step()));
    if (!has_row) return std::optional<Provider>{};
    VZ_TRY(id, to_app(st.text(0)));
    VZ_TRY(name, to_app(st.text(1)));
    VZ_TRY(settings_text, to_app(st.text(2)));
    // Decoded for its error alone. The category in the result comes from the argument, which the
    // WHERE clause has already matched.
    VZ_TRY_VOID(to_app(st.optional_text(3)));
    VZ_TRY(created_at, to_app(detail::optional_int64(st, 4)));
    VZ_TRY(sort_index, to_app(detail::optional_uint64(st, 5)));
    VZ_TRY(notes, to_app(st.optional_text(6)));
    VZ_TRY(meta_text, to_app(st.text(7)));
  }
  auto settings = formats::json::parse(settings_text);
  if (!settings) {
    return std::unexpected(AppError::database(fmt::format("Failed to parse {} provider settings_config (provider_id={}): {}",
                                                          category, id, settings.error().to_string())));
  }
  ProviderMeta meta;
  // Blank text, such as two spaces, is accepted as the default record, while any other text must
  // parse. The result has a meta either way.
  if (std::string_view trimmed = trim_unicode_whitespace(meta_text); !trimmed.empty()) {
    auto parsed = ProviderMeta::from_json_text(trimmed);
    if (!parsed) {
      return std::unexpected(AppError::database(fmt::format("Failed to parse {} provider meta (provider_id={}): {}",
                                                            category, id, parsed.error().to_string())));
    }
    meta = std::move(*parsed);
  }
  // Columns the query does not select, such as website_url, icon and in_failover_queue, keep their
  // defaults, so saving this value back would not reproduce the row.
  return std::optional<Provider>(Provider{
      .id = std::move(id),
      .name = std::move(name),
      .settings_config = std::move(*settings),
      .category = std::string(category),
      .created_at = created_at,
      .sort_index = sort_index,
      .notes = std::move(notes),
      .meta = std::move(meta),
  });
}

// Clears the category's flag, and its partner's for the two plugin variants, and then flags the
// one row that matches id, tool and category. Any other category, "OMO" included, clears just its
// own rows.
Result<void> Database::set_omo_provider_current(AppType app, std::string_view id, std::string_view category) {
  VZ_TRY(auto conn, lock_recovering(*this));
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(db_error(tx.error()));
  constexpr std::string_view kClear = "UPDATE providers SET is_current = 0 WHERE app_type = ?1 AND category = ?2";
  VZ_TRY_VOID(detail::exec(*conn, kClear, as_str(app), category));
  // The two variants of the plugin share one current row between them.
  if (category == "omo") VZ_TRY_VOID(detail::exec(*conn, kClear, as_str(app), std::string_view("omo-slim")));
  if (category == "omo-slim") VZ_TRY_VOID(detail::exec(*conn, kClear, as_str(app), std::string_view("omo")));
  VZ_TRY(int changed, detail::exec(*conn,
                                   "UPDATE providers SET is_current = 1 WHERE id = ?1 AND app_type = ?2 AND category = ?3",
                                   id, as_str(app), category));
  // Returning before the commit drops the clearing updates as well, so a wrong id or category
  // leaves the previous current row in place.
  if (changed != 1) {
    return std::unexpected(AppError::database(fmt::format(
        "Failed to set {} provider current: provider '{}' not found in app '{}'", category, id, as_str(app))));
  }
  return to_app(tx->commit());
}

}  // namespace vevodaz::database
