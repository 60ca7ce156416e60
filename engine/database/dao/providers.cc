// Provider rows: decoding, reading, saving and deleting.
#include "engine/database/dao/providers.h"

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/dao/dao_util.h"
#include "engine/database/database.h"
#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::database {

using detail::db_error;
using detail::to_app;

namespace {

// Fills `out` from one row of kProviderBaseQuery in place (a provider is about 2 KiB; moving it
// through a chain of results was a good part of a list's cost). The JSON columns are decoded
// first, so that a row whose JSON is damaged reports that rather than another column's fault.
SqlStatus decode_provider(const Statement& row, Provider& out) {
  VZ_TRY(out.id, row.text(0));
  const std::string label = "供应商 " + out.id;
  VZ_TRY(out.settings_config, json_column<boost::json::value>(row, 2, label));
  VZ_TRY(out.meta, json_column<ProviderMeta>(row, 10, label));
  VZ_TRY(out.name, row.text(1));
  VZ_TRY(out.website_url, row.optional_text(3));
  VZ_TRY(out.category, row.optional_text(4));
  VZ_TRY(out.created_at, detail::optional_int64(row, 5));
  VZ_TRY(out.sort_index, detail::optional_uint64(row, 6));
  VZ_TRY(out.notes, row.optional_text(7));
  VZ_TRY(out.icon, row.optional_text(8));
  VZ_TRY(out.icon_color, row.optional_text(9));
  VZ_TRY(out.in_failover_queue, row.boolean(11));
  return {};
}

}  // namespace

SqlResult<Provider> row_to_provider(const Statement& row) {
  Provider p;
  if (auto decoded = decode_provider(row, p); !decoded) return std::unexpected(std::move(decoded).error());
  return p;
}

namespace {

constexpr std::string_view kAllTail =
    "WHERE app_type = ?1\n"
    "                 ORDER BY COALESCE(sort_index, 999999), created_at ASC, id ASC";
constexpr std::string_view kFailoverTail =
    "WHERE app_type = ?1 AND in_failover_queue = 1\n"
    "                 ORDER BY COALESCE(sort_index, 999999), id ASC";
constexpr std::string_view kCountQuery =
    "SELECT COUNT(*) FROM providers WHERE app_type = ?1 AND (?2 = 0 OR in_failover_queue = 1)";
constexpr std::string_view kEndpointQuery =
    "SELECT e.provider_id, e.url, e.added_at\n"
    "                 FROM provider_endpoints e\n"
    "                 INNER JOIN providers p ON p.id = e.provider_id AND p.app_type = e.app_type\n"
    "                 WHERE e.app_type = ?1 AND (?2 = 0 OR p.in_failover_queue = 1)\n"
    "                 ORDER BY e.added_at ASC, e.url ASC";

constexpr std::string_view kInsertProvider =
    "INSERT INTO providers (id, app_type, name, settings_config, website_url, category, created_at, sort_index, "
    "notes, icon, icon_color, meta, is_current, in_failover_queue) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
// Changes the row only when some column really differs (IS NOT treats two NULLs as equal), so an
// unchanged save reports no change to the update hook.
constexpr std::string_view kUpdateProvider =
    "UPDATE providers SET name = ?1, settings_config = ?2, website_url = ?3, category = ?4, created_at = ?5, "
    "sort_index = ?6, notes = ?7, icon = ?8, icon_color = ?9, meta = ?10, is_current = ?11, "
    "in_failover_queue = ?12 WHERE id = ?13 AND app_type = ?14 AND (name IS NOT ?1 OR settings_config IS NOT ?2 "
    "OR website_url IS NOT ?3 OR category IS NOT ?4 OR created_at IS NOT ?5 OR sort_index IS NOT ?6 "
    "OR notes IS NOT ?7 OR icon IS NOT ?8 OR icon_color IS NOT ?9 OR meta IS NOT ?10 OR is_current IS NOT ?11 "
    "OR in_failover_queue IS NOT ?12)";
constexpr std::string_view kInsertEndpoint =
    "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kPreRead =
    "SELECT is_current, in_failover_queue, meta FROM providers WHERE id = ?1 AND app_type = ?2";

struct StoredRow {
  bool is_current;
  bool in_failover_queue;
  std::string meta;
};

// Any failure of the pre-read counts as "no stored row": the insert that follows then fails on
// the primary key, which is the error the caller sees.
std::optional<StoredRow> pre_read(Connection& conn, std::string_view id, std::string_view app) {
  auto st = conn.prepare(kPreRead);
  if (!st || !st->bind_all(id, app)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto current = st->boolean(0);
  auto failover = st->boolean(1);
  auto meta = st->text(2);
  if (!current || !failover || !meta) return std::nullopt;
  return StoredRow{*current, *failover, std::move(*meta)};
}

// The stored meta text when it holds the same JSON value as the new one, so that an unchanged
// meta written with another member order does not count as a change.
std::string meta_to_write(std::string fresh, const std::string& stored) {
  if (fresh == stored) return fresh;
  auto a = formats::json::parse(fresh);
  auto b = formats::json::parse(stored);
  if (a && b && formats::json::equal(*a, *b)) return stored;
  return fresh;
}

SqlStatus bind_common(Statement& st, int first, const Provider& p, const std::string& settings_text,
                      const std::string& meta_text) {
  const int i = first;
  for (auto r : {st.bind(i, p.name), st.bind(i + 1, settings_text), st.bind(i + 2, p.website_url),
                 st.bind(i + 3, p.category), st.bind(i + 4, p.created_at)}) {
    if (!r) return r;
  }
  if (auto r = detail::bind_uint64(st, i + 5, p.sort_index); !r) return r;
  for (auto r : {st.bind(i + 6, p.notes), st.bind(i + 7, p.icon), st.bind(i + 8, p.icon_color),
                 st.bind(i + 9, meta_text)}) {
    if (!r) return r;
  }
  return {};
}

Result<void> save_locked(Connection& conn, AppType app, const Provider& provider) {
  const std::string_view app_name = as_str(app);
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(db_error(tx.error()));

  ProviderMeta meta = provider.meta.value_or(ProviderMeta{});
  std::map<std::string, CustomEndpoint> endpoints = std::exchange(meta.custom_endpoints, {});
  // Cannot fail: the record writer writes a non-finite number as null.
  std::string meta_text = meta.to_json_text();

  auto settings_text = formats::json::write_compact(provider.settings_config);
  if (!settings_text) {
    return std::unexpected(
        AppError::database("Failed to serialize settings_config: " + settings_text.error().to_string()));
  }

  auto stored = pre_read(conn, provider.id, app_name);
  if (stored) {
    meta_text = meta_to_write(std::move(meta_text), stored->meta);
    auto st = conn.prepare(kUpdateProvider);
    if (!st) return std::unexpected(db_error(st.error()));
    SqlStatus b = bind_common(*st, 1, provider, *settings_text, meta_text);
    if (b) b = st->bind(11, stored->is_current);
    if (b) b = st->bind(12, stored->in_failover_queue);
    if (b) b = st->bind(13, provider.id);
    if (b) b = st->bind(14, app_name);
    if (!b) return std::unexpected(db_error(b.error()));
    VZ_TRY_VOID(to_app(st->execute()));
  } else {
    auto st = conn.prepare(kInsertProvider);
    if (!st) return std::unexpected(db_error(st.error()));
    SqlStatus b = st->bind(1, provider.id);
    if (b) b = st->bind(2, app_name);
    if (b) b = bind_common(*st, 3, provider, *settings_text, meta_text);
    if (b) b = st->bind(13, false);
    if (b) b = st->bind(14, provider.in_failover_queue);
    if (!b) return std::unexpected(db_error(b.error()));
    VZ_TRY_VOID(to_app(st->execute()));
    for (const auto& [url, endpoint] : endpoints) {
      VZ_TRY_VOID(to_app(conn.execute(kInsertEndpoint, provider.id, app_name, url, endpoint.added_at)));
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

// One provider by id; kept prepared, as the proxy reads it on every request.
const std::string& provider_by_id_sql() {
  static const std::string sql = fmt::format("{} WHERE id = ?1 AND app_type = ?2", kProviderBaseQuery);
  return sql;
}

}  // namespace

Result<std::optional<ProviderRead>> Database::read_provider(AppType app, std::string_view id) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare_cached(provider_by_id_sql())));
  VZ_TRY_VOID(to_app(st.bind_all(id, as_str(app))));
  VZ_TRY(bool has_row, to_app(st.step()));
  if (!has_row) return std::optional<ProviderRead>{};
  VZ_TRY(auto outcome, to_app(read_row<Provider>(st, row_to_provider)));
  return std::optional<ProviderRead>(std::move(outcome));
}

Result<Rows<Provider>> Database::load_providers(AppType app, bool failover_only) {
  VZ_TRY(auto conn, lock_recovering(*this));
  static const std::string sql_all = fmt::format("{} {}", kProviderBaseQuery, kAllTail);
  static const std::string sql_failover = fmt::format("{} {}", kProviderBaseQuery, kFailoverTail);
  Rows<Provider> out;
  {
    // Sizes the result once: growing it by doubling moved every provider again and again and
    // freed and faulted in fresh pages on each status poll. Only a hint; more rows still fit.
    VZ_TRY(auto count, to_app(conn->prepare_cached(kCountQuery)));
    VZ_TRY_VOID(to_app(count.bind_all(as_str(app), failover_only)));
    VZ_TRY(bool has_count, to_app(count.step()));
    if (has_count) {
      VZ_TRY(std::int64_t n, to_app(count.int64(0)));
      if (n > 0) out.rows.reserve(static_cast<std::size_t>(n));
    }
  }
  {
    VZ_TRY(auto st, to_app(conn->prepare_cached(failover_only ? sql_failover : sql_all)));
    VZ_TRY_VOID(to_app(st.bind(1, as_str(app))));
    for (;;) {
      VZ_TRY(bool has_row, to_app(st.step()));
      if (!has_row) break;
      Provider p;
      VZ_TRY(auto unreadable, to_app(read_row_into(st, p, decode_provider)));
      if (unreadable) {
        out.unreadable.push_back(std::move(*unreadable));
        continue;
      }
      p.meta->custom_endpoints.clear();
      std::string key = p.id;
      out.rows.insert(std::move(key), std::move(p));
    }
  }
  if (out.rows.empty()) return out;

  VZ_TRY(auto st, to_app(conn->prepare_cached(kEndpointQuery)));
  VZ_TRY_VOID(to_app(st.bind_all(as_str(app), failover_only)));
  for (;;) {
    VZ_TRY(bool has_row, to_app(st.step()));
    if (!has_row) break;
    VZ_TRY(std::string provider_id, to_app(st.text(0)));
    VZ_TRY(std::string url, to_app(st.text(1)));
    VZ_TRY(auto added_at, to_app(detail::optional_int64(st, 2)));
    Provider* p = out.rows.find(provider_id);
    if (!p || !p->meta) continue;
    CustomEndpoint endpoint{.url = url, .added_at = added_at.value_or(0), .last_used = std::nullopt};
    p->meta->custom_endpoints.insert_or_assign(std::move(url), std::move(endpoint));
  }
  return out;
}

Result<std::optional<Provider>> Database::get_provider_by_id(std::string_view id, AppType app) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare_cached(provider_by_id_sql())));
  VZ_TRY_VOID(to_app(st.bind_all(id, as_str(app))));
  VZ_TRY(bool has_row, to_app(st.step()));
  if (!has_row) return std::optional<Provider>{};
  VZ_TRY(Provider p, to_app(row_to_provider(st)));
  return std::optional<Provider>(std::move(p));
}

Result<bool> Database::provider_exists(std::string_view id, AppType app) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare_cached("SELECT EXISTS(SELECT 1 FROM providers WHERE id = ?1 AND app_type = ?2)")));
  VZ_TRY_VOID(to_app(st.bind_all(id, as_str(app))));
  VZ_TRY(bool has_row, to_app(st.step()));
  if (!has_row) return std::unexpected(db_error(detail::no_rows()));
  return to_app(st.boolean(0));
}

Result<void> Database::save_provider(AppType app, const Provider& provider) {
  VZ_TRY(auto conn, lock_recovering(*this));
  return save_locked(*conn, app, provider);
}

Result<void> Database::delete_provider(AppType app, std::string_view id) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY_VOID(detail::exec(*conn, "DELETE FROM providers WHERE id = ?1 AND app_type = ?2", id, as_str(app)));
  // The row's key must leave the disk now, not at some later checkpoint: secure_delete zeroed it
  // in the pages that stay in use; the pages the row alone filled (a long settings text) go back
  // to the system; and the write-ahead log, which still holds the frames the row was written in,
  // is moved into the database and emptied. The row is gone either way, so a step that cannot
  // finish (another reader) is only logged.
  if (auto r = conn->execute_batch("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);"); !r) {
    log::get(detail::kDaoLog)->warn("删除供应商后截断 WAL 失败: {}", r.error().message);
  }
  return {};
}

}  // namespace vevodaz::database
