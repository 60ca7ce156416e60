// Proxy configuration rows, the pricing source and the provider-health count.
#include <sqlite3.h>

#include <fmt/format.h>

#include "engine/database/dao/dao_util.h"
#include "engine/database/database.h"
#include "engine/settings/accessors.h"

namespace vevodaz::database {

using detail::db_error;
using detail::to_app;

namespace {

// The default row of each tool, written as literals (no parameters), in seeding order.
constexpr std::string_view kDefaultRows[] = {
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
    "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests) "
    "VALUES ('claude', 6, 90, 180, 600, 8, 3, 90, 0.7, 15)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
    "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests) "
    "VALUES ('codex', 3, 60, 120, 600, 4, 2, 60, 0.6, 10)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
    "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests) "
    "VALUES ('gemini', 5, 60, 120, 600, 4, 2, 60, 0.6, 10)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
    "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests) "
    "VALUES ('grokbuild', 3, 60, 120, 600, 4, 2, 60, 0.6, 10)",
};

constexpr std::string_view kGlobalQuery =
    "SELECT proxy_enabled, listen_address, listen_port, enable_logging FROM proxy_config WHERE app_type = 'claude'";

constexpr std::string_view kAppQuery =
    "SELECT app_type, enabled, auto_failover_enabled, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
    "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests FROM proxy_config "
    "WHERE app_type = ?1";

// Column decoders of this table: flags and counts are read as 32-bit integers (a value that does
// not fit fails); counts keep their bits; the port keeps its low 16 bits.
SqlResult<bool> flag(const Statement& st, int i) {
  VZ_TRY(std::int32_t v, st.int32(i));
  return v != 0;
}
SqlResult<std::uint32_t> count(const Statement& st, int i) {
  VZ_TRY(std::int32_t v, st.int32(i));
  return static_cast<std::uint32_t>(v);
}
SqlResult<std::uint16_t> port(const Statement& st, int i) {
  VZ_TRY(std::int32_t v, st.int32(i));
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFFu);
}

SqlResult<GlobalProxyConfig> decode_global(const Statement& st) {
  GlobalProxyConfig g;
  VZ_TRY(g.proxy_enabled, flag(st, 0));
  VZ_TRY(g.listen_address, st.text(1));
  VZ_TRY(g.listen_port, port(st, 2));
  VZ_TRY(g.enable_logging, flag(st, 3));
  return g;
}

SqlResult<AppProxyConfig> decode_app(const Statement& st) {
  AppProxyConfig c;
  VZ_TRY(c.app_type, st.text(0));
  VZ_TRY(c.enabled, flag(st, 1));
  VZ_TRY(c.auto_failover_enabled, flag(st, 2));
  VZ_TRY(c.max_retries, count(st, 3));
  VZ_TRY(c.streaming_first_byte_timeout, count(st, 4));
  VZ_TRY(c.streaming_idle_timeout, count(st, 5));
  VZ_TRY(c.non_streaming_timeout, count(st, 6));
  VZ_TRY(c.circuit_failure_threshold, count(st, 7));
  VZ_TRY(c.circuit_success_threshold, count(st, 8));
  VZ_TRY(c.circuit_timeout_seconds, count(st, 9));
  VZ_TRY(c.circuit_error_rate_threshold, st.real(10));
  VZ_TRY(c.circuit_min_requests, count(st, 11));
  return c;
}

}  // namespace

Result<void> Database::init_proxy_config_rows() {
  VZ_TRY(auto conn, lock_recovering(*this));
  for (auto sql : kDefaultRows) VZ_TRY_VOID(to_app(conn->execute(sql)));
  return {};
}

Result<GlobalProxyConfig> Database::get_global_proxy_config() {
  std::optional<GlobalProxyConfig> found;
  {
    VZ_TRY(auto conn, lock_recovering(*this));
    VZ_TRY(auto st, to_app(conn->prepare(kGlobalQuery)));
    VZ_TRY(bool has_row, to_app(st.step()));
    if (has_row) { VZ_TRY(found, to_app(decode_global(st))); }
  }
  if (found) return std::move(*found);
  VZ_TRY_VOID(init_proxy_config_rows());
  return GlobalProxyConfig{};
}

Result<void> Database::update_global_proxy_config(GlobalProxyConfig config) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY_VOID(detail::exec(*conn,
                           "UPDATE proxy_config SET proxy_enabled = ?1, listen_address = ?2, listen_port = ?3, "
                           "enable_logging = ?4, updated_at = datetime('now')",
                           config.proxy_enabled, config.listen_address, static_cast<std::int64_t>(config.listen_port),
                           config.enable_logging));
  return {};
}

Result<std::pair<std::string, std::uint16_t>> Database::get_listen_config() {
  VZ_TRY(GlobalProxyConfig g, get_global_proxy_config());
  return std::pair<std::string, std::uint16_t>(std::move(g.listen_address), g.listen_port);
}

Result<AppProxyConfig> Database::get_proxy_config_for_app(AppType app) {
  std::optional<AppProxyConfig> found;
  {
    VZ_TRY(auto conn, lock_recovering(*this));
    VZ_TRY(auto st, to_app(conn->prepare_cached(kAppQuery)));
    VZ_TRY_VOID(to_app(st.bind(1, as_str(app))));
    VZ_TRY(bool has_row, to_app(st.step()));
    if (has_row) { VZ_TRY(found, to_app(decode_app(st))); }
  }
  if (found) return std::move(*found);
  VZ_TRY_VOID(init_proxy_config_rows());
  AppProxyConfig builtin;
  builtin.app_type = std::string(as_str(app));
  return builtin;
}

std::pair<bool, bool> Database::get_proxy_flags_sync(AppType app) {
  return read_proxy_flags(app).value_or(std::pair<bool, bool>{false, false});
}

Result<std::pair<bool, bool>> Database::read_proxy_flags(AppType app) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare("SELECT enabled, auto_failover_enabled FROM proxy_config WHERE app_type = ?1")));
  VZ_TRY_VOID(to_app(st.bind(1, as_str(app))));
  VZ_TRY(bool has_row, to_app(st.step()));
  if (!has_row) return std::pair<bool, bool>{false, false};
  VZ_TRY(bool enabled, to_app(flag(st, 0)));
  VZ_TRY(bool failover, to_app(flag(st, 1)));
  return std::pair<bool, bool>{enabled, failover};
}

Result<void> Database::set_proxy_flags_sync(AppType app, bool enabled, bool auto_failover_enabled) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY_VOID(detail::exec(*conn,
                           "UPDATE proxy_config SET enabled = ?2, auto_failover_enabled = ?3, "
                           "updated_at = datetime('now') WHERE app_type = ?1",
                           as_str(app), enabled, auto_failover_enabled));
  return {};
}

std::pair<std::string, std::uint16_t> Database::get_proxy_client_endpoint_sync() {
  std::pair<std::string, std::uint16_t> endpoint{std::string(kDefaultProxyHost), kDefaultProxyPort};
  if (auto conn = lock_recovering(*this)) {
    auto st = (*conn)->prepare("SELECT listen_address, listen_port FROM proxy_config WHERE app_type = 'claude'");
    if (st) {
      auto row = st->step();
      if (row && *row) {
        auto host = st->text(0);
        auto p = port(*st, 1);
        if (host && p) endpoint = {std::move(*host), *p};
      }
    }
  }
  // The settings lock is taken only once the connection lock is released.
  auto client_host = options_.proxy_client_host ? options_.proxy_client_host() : settings::get_proxy_client_host();
  if (client_host) endpoint.first = std::move(*client_host);
  return endpoint;
}

Result<std::string> Database::get_pricing_model_source(AppType app) {
  std::optional<std::string> found;
  {
    VZ_TRY(auto conn, lock_recovering(*this));
    VZ_TRY(auto st, to_app(conn->prepare_cached("SELECT pricing_model_source FROM proxy_config WHERE app_type = ?1")));
    VZ_TRY_VOID(to_app(st.bind(1, as_str(app))));
    VZ_TRY(bool has_row, to_app(st.step()));
    if (has_row) { VZ_TRY(found, to_app(st.text(0))); }
  }
  if (found) return std::move(*found);
  VZ_TRY_VOID(init_proxy_config_rows());
  return std::string("response");
}

SqlResult<std::uint32_t> query_consecutive_failures(Statement& st, std::string_view provider_id,
                                                    std::string_view app_type) {
  const int expected = sqlite3_bind_parameter_count(st.handle());
  if (expected != 2) {
    return std::unexpected(SqlError::sqlite(
        SQLITE_RANGE, fmt::format("Wrong number of parameters passed to query. Got 2, needed {}", expected)));
  }
  st.reset();
  VZ_TRY_VOID(st.bind(1, provider_id));
  VZ_TRY_VOID(st.bind(2, app_type));
  VZ_TRY(bool has_row, st.step());
  if (!has_row) return std::unexpected(detail::no_rows());
  VZ_TRY(std::int64_t v, st.int64(0));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu);
}

}  // namespace vevodaz::database
