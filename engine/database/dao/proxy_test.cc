/*
 * Checks how the per-tool proxy settings, the global proxy settings and the failure counter are
 * read from and written to SQLite, including rows that are missing or hold odd values. The tests
 * change or delete rows with raw SQL, then compare what the typed Database calls return with what
 * the table holds afterwards. Order matters within a test: some reads re-create missing rows, so
 * one read can change what the next one returns, while others fall back and leave the table as it
 * was.
 */
#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"

namespace vevodaz::database {
namespace {

using test::must;
using test::Table;

AppProxyConfig cfg(std::string app, std::uint32_t retries, std::uint32_t first_byte, std::uint32_t idle,
                   std::uint32_t failures, std::uint32_t successes, std::uint32_t timeout, double rate,
                   std::uint32_t min_requests) {
  // Both flags are off and the 600 is fixed because the expected rows here share those values;
  // only what differs between tools is a parameter.
  return AppProxyConfig{std::move(app), false, false, retries, first_byte, idle, 600, failures, successes,
                        timeout,         rate,  min_requests};
}

class ProxyConfigTest : public test::DaoTest {
 protected:
  DatabaseOptions options() override {
    DatabaseOptions o;
    // The hook captures the fixture, not a copy of the string, so a test can set client_host_
    // after the database is open and the next endpoint read sees it. While it is nullopt the
    // stored address is used.
    o.proxy_client_host = [this] { return client_host_; };
    return o;
  }
  std::optional<std::string> client_host_;
};

TEST_F(ProxyConfigTest, DefaultRowsCarryTheirOwnValues) {
  const std::vector<AppProxyConfig> expected = {
      cfg("claude", 6, 90, 180, 8, 3, 90, 0.7, 15),
      cfg("codex", 3, 60, 120, 4, 2, 60, 0.6, 10),
      cfg("gemini", 5, 60, 120, 4, 2, 60, 0.6, 10),
      cfg("grokbuild", 3, 60, 120, 4, 2, 60, 0.6, 10),
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.app_type);
    AppType app = must(parse_app_type(e.app_type));
    {
      EXPECT_EQ(must(db().get_proxy_config_for_app(app)), e);
      // Removed rows come back with the same values; the first read after the re-seed gives the
      // table's column defaults, the next one the re-created row.
      sql(fmt::format("DELETE FROM proxy_config WHERE app_type = '{}'", e.app_type));
      // Only claude (6 retries after the re-seed, 3 here) and gemini (5, then 3) can tell the two
      // reads apart; for codex and grokbuild the column defaults equal the seeded values.
      EXPECT_EQ(must(db().get_proxy_config_for_app(app)), cfg(e.app_type, 3, 60, 120, 4, 2, 60, 0.6, 10));
      EXPECT_EQ(must(db().get_proxy_config_for_app(app)), e);
    }
  }
  // Four deletions and re-seeds must leave one row per tool, with no duplicates; the inner ORDER
  // BY fixes the order of the joined names.
  EXPECT_EQ(one("SELECT group_concat(app_type) FROM (SELECT app_type FROM proxy_config ORDER BY app_type)"),
            "claude,codex,gemini,grokbuild");
}

TEST_F(ProxyConfigTest, ToolsWithoutRowsGetBuiltInValuesAndStoreNothing) {
  // Leaves three rows, so the count of 4 below shows both that codex came back and that no
  // opencode row was added.
  sql("DELETE FROM proxy_config WHERE app_type = 'codex'");
  EXPECT_EQ(must(db().get_proxy_config_for_app(AppType::OpenCode)), cfg("opencode", 3, 60, 120, 4, 2, 60, 0.6, 10));
  // Each such read re-seeds the missing default rows.
  EXPECT_EQ(one("SELECT count(*) FROM proxy_config"), "4");
  EXPECT_EQ(db().get_proxy_flags_sync(AppType::OpenCode), std::make_pair(false, false));
  // Setting flags for a tool without a row reports success but changes nothing; the count of 0
  // shows that no other tool's row took the flags either.
  ASSERT_TRUE(db().set_proxy_flags_sync(AppType::OpenCode, true, true).has_value());
  EXPECT_EQ(one("SELECT count(*) FROM proxy_config WHERE enabled = 1 OR auto_failover_enabled = 1"), "0");

  ASSERT_TRUE(db().set_proxy_flags_sync(AppType::Gemini, true, false).has_value());
  EXPECT_EQ(db().get_proxy_flags_sync(AppType::Gemini), std::make_pair(true, false));
  EXPECT_EQ(db().get_proxy_flags_sync(AppType::Codex), std::make_pair(false, false));
}

TEST_F(ProxyConfigTest, GlobalValuesLiveInEveryRowAndAreReadFromClaude) {
  GlobalProxyConfig builtin;
  EXPECT_EQ(must(db().get_global_proxy_config()), builtin);
  // Differs from the built-in record and includes a port of 0, which must be stored and returned
  // as it is, not taken for "unset".
  GlobalProxyConfig set{true, "0.0.0.0", 0, false};
  ASSERT_TRUE(db().update_global_proxy_config(set).has_value());
  EXPECT_EQ(one("SELECT count(*) FROM proxy_config WHERE proxy_enabled = 1 AND listen_address = '0.0.0.0' AND "
                "listen_port = 0 AND enable_logging = 0"),
            "4");
  EXPECT_EQ(must(db().get_global_proxy_config()), set);
  EXPECT_EQ(must(db().get_listen_config()), std::make_pair(std::string("0.0.0.0"), std::uint16_t{0}));
  EXPECT_EQ(db().get_proxy_client_endpoint_sync(), std::make_pair(std::string("0.0.0.0"), std::uint16_t{0}));

  // Without a claude row: the client endpoint falls back and re-creates nothing; the global read
  // re-creates the row with the column defaults.
  sql("DELETE FROM proxy_config WHERE app_type = 'claude'");
  EXPECT_EQ(db().get_proxy_client_endpoint_sync(), std::make_pair(std::string("127.0.0.1"), std::uint16_t{15721}));
  EXPECT_EQ(one("SELECT count(*) FROM proxy_config"), "3");
  EXPECT_EQ(must(db().get_global_proxy_config()), builtin);
  // The 6 retries show that the row was re-created with claude's own seed (the column default is
  // 3), while the global columns, not carried over from the three remaining rows, are back at
  // their defaults.
  EXPECT_EQ(rows("SELECT proxy_enabled, listen_address, listen_port, enable_logging, max_retries FROM proxy_config "
                 "WHERE app_type = 'claude'"),
            (Table{{"0", "127.0.0.1", "15721", "1", "6"}}));

  // On an empty table the update still succeeds, but its values are not kept: the next read gives
  // the built-in record. Success alone does not prove that the values were stored.
  sql("DELETE FROM proxy_config");
  ASSERT_TRUE(db().update_global_proxy_config(set).has_value());
  EXPECT_EQ(must(db().get_global_proxy_config()), builtin);
}

TEST_F(ProxyConfigTest, ClientHostReplacesOnlyTheHost) {
  ASSERT_TRUE(db().update_global_proxy_config({false, "127.0.0.1", 18000, true}).has_value());
  client_host_ = "10.1.2.3";
  EXPECT_EQ(db().get_proxy_client_endpoint_sync(), std::make_pair(std::string("10.1.2.3"), std::uint16_t{18000}));
  // Without a row the port falls back to 15721, yet the host still comes from the hook.
  sql("DELETE FROM proxy_config");
  EXPECT_EQ(db().get_proxy_client_endpoint_sync(), std::make_pair(std::string("10.1.2.3"), std::uint16_t{15721}));
}

TEST_F(ProxyConfigTest, StoredValuesDecodeByTheirColumnRules) {
  // Pairs an update with the check of what it decodes to. A port keeps its low 16 bits (70000 -
  // 65536 = 4464), any non-zero flag is true, an integer threshold reads as a double, and -1
  // retries wraps to 4294967295.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"UPDATE proxy_config SET listen_port = 70000",
       [&] { EXPECT_EQ(must(db().get_global_proxy_config()).listen_port, 4464); }},
      {"UPDATE proxy_config SET enabled = 2, auto_failover_enabled = -1",
       [&] { EXPECT_EQ(db().get_proxy_flags_sync(AppType::Codex), std::make_pair(true, true)); }},
      {"UPDATE proxy_config SET circuit_error_rate_threshold = 1",
       [&] { EXPECT_EQ(must(db().get_proxy_config_for_app(AppType::Codex)).circuit_error_rate_threshold, 1.0); }},
      {"UPDATE proxy_config SET max_retries = -1",
       [&] { EXPECT_EQ(must(db().get_proxy_config_for_app(AppType::Codex)).max_retries, 4294967295u); }},
      {"UPDATE proxy_config SET max_retries = 4294967296",
       [&] {
         // 4294967296 is 2^32: unlike -1 it is refused, not wrapped to 0.
         auto r = db().get_proxy_config_for_app(AppType::Codex);
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().is<AppError::Database>());
       }},
      {"UPDATE proxy_config SET enabled = 4294967296",
       [&] {
         // The sync form cannot report an error, so an unreadable flag looks like both flags off;
         // read_proxy_flags tells the two apart.
         EXPECT_EQ(db().get_proxy_flags_sync(AppType::Codex), std::make_pair(false, false));
         auto r = db().read_proxy_flags(AppType::Codex);
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().is<AppError::Database>());
         EXPECT_EQ(must(db().read_proxy_flags(AppType::OpenCode)), std::make_pair(false, false));  // no row
       }},
      {"UPDATE proxy_config SET listen_address = X'00'",
       [&] {
         // A blob is not text, so the two reads that return a Result fail, while the client
         // endpoint falls back as it does for a missing row.
         EXPECT_FALSE(db().get_global_proxy_config().has_value());
         EXPECT_FALSE(db().get_listen_config().has_value());
         EXPECT_EQ(db().get_proxy_client_endpoint_sync(),
                   std::make_pair(std::string("127.0.0.1"), std::uint16_t{15721}));
       }},
  };
  for (const auto& [update, check] : cases) {
    SCOPED_TRACE(update);
    // Each case starts from freshly seeded rows; otherwise the bad value of one case would still
    // be there in the next.
    sql("DELETE FROM proxy_config");
    ASSERT_TRUE(db().init_proxy_config_rows().has_value());
    sql(update);
    // An ASSERT that fails inside a check returns from that lambda only, so the remaining cases
    // still run.
    check();
  }
}

TEST_F(ProxyConfigTest, PricingSourceIsReturnedAsStored) {
  EXPECT_EQ(must(db().get_pricing_model_source(AppType::Claude)), "response");
  sql("UPDATE proxy_config SET pricing_model_source = 'Request' WHERE app_type = 'codex'");
  // The capital R survives: the value is neither normalized nor checked against a list.
  EXPECT_EQ(must(db().get_pricing_model_source(AppType::Codex)), "Request");
  sql("DELETE FROM proxy_config WHERE app_type = 'gemini'");
  // Hermes has no row and gets the default, and the read brings the deleted gemini row back, hence
  // the count of 4.
  EXPECT_EQ(must(db().get_pricing_model_source(AppType::Hermes)), "response");
  EXPECT_EQ(one("SELECT count(*) FROM proxy_config"), "4");
}

TEST_F(ProxyConfigTest, ConsecutiveFailuresKeepTheLow32Bits) {
  sql("INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p', 'claude', 'p', '{}')");
  // Holds the connection mutex to the end of the test. It is not recursive, so the writes below go
  // through conn; a Database method that calls lock_recovering would lock it a second time on this
  // thread.
  auto conn = lock_recovering(db());
  ASSERT_TRUE(conn.has_value());
  auto st = (*conn)->prepare("SELECT consecutive_failures FROM provider_health WHERE provider_id = ?1 AND app_type = ?2");
  ASSERT_TRUE(st.has_value());
  // The value is pasted in as an SQL literal, so the same helper can store numbers and quoted
  // text.
  auto set = [&](std::string_view value) {
    ASSERT_TRUE((*conn)->execute_batch(fmt::format(
        "INSERT OR REPLACE INTO provider_health (provider_id, app_type, consecutive_failures, updated_at) "
        "VALUES ('p', 'claude', {}, 'now')", value)).has_value());
  };
  auto missing = query_consecutive_failures(*st, "p", "claude");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Query returned no rows");
  // 4294967297 is 2^32 + 1 and keeps 1; -1 has all low 32 bits set and gives 4294967295.
  for (const auto& [stored, expected] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"0", 0}, {"3", 3}, {"4294967297", 1}, {"-1", 4294967295u}}) {
    set(stored);
    // 12345 is none of the expected values, so a failed read cannot pass as a match.
    EXPECT_EQ(query_consecutive_failures(*st, "p", "claude").value_or(12345), expected) << stored;
  }
  set("'many'");
  // Text that is no number is an error, not a count of 0.
  EXPECT_FALSE(query_consecutive_failures(*st, "p", "claude").has_value());
  // This statement takes one parameter while the query function supplies two; the mismatch must
  // come back as an error.
  auto wrong = (*conn)->prepare("SELECT consecutive_failures FROM provider_health WHERE provider_id = ?1");
  ASSERT_TRUE(wrong.has_value());
  auto r = query_consecutive_failures(*wrong, "p", "claude");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Wrong number of parameters passed to query. Got 2, needed 1");
}

}  // namespace
}  // namespace vevodaz::database
