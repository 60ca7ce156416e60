/*
 * Tests the provider operations against a real SQLite database: saving, listing, single reads,
 * deletion, the current flag, sort indexes and the plugin categories. Values usually go in through
 * the database methods, and the stored rows are then compared by SQL. States the methods would not
 * write, such as broken JSON or a negative index, are put in by SQL first and then read through
 * the methods. Errors are compared by their text, and after a failed write the tests check that
 * earlier rows are unchanged and nothing partial remains.
 */
#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::database {
namespace {

using test::Table;

// Dereferences the result without a check, so it is for literals known to be valid JSON.
boost::json::value json(std::string_view text) { return *formats::json::parse(text); }

// The settings put "b" before "a" so that a test can tell kept member order from sorted order.
// Meta stays unset, and without a second argument the sort index does too.
Provider make(std::string id, std::optional<std::uint64_t> sort_index = std::nullopt) {
  Provider p;
  p.id = id;
  p.name = "Name " + id;
  p.settings_config = json(R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example"},"b":1,"a":2})");
  p.sort_index = sort_index;
  p.created_at = 1000;
  return p;
}

// Sets the last-used time to the added time plus 5, a value that differs from what a reload gives,
// because that field has no column.
ProviderMeta meta_with_endpoints(std::initializer_list<std::pair<std::string, std::int64_t>> endpoints) {
  ProviderMeta m;
  m.is_partner = true;
  for (const auto& [url, at] : endpoints) m.custom_endpoints[url] = CustomEndpoint{url, at, at + 5};
  return m;
}

class ProviderRowsTest : public test::DaoTest {
 protected:
  // Inserts a row as an older or damaged file might hold it.
  void raw(std::string_view id, std::string_view app, std::string_view settings, std::string_view meta,
           std::string_view rest_cols = "", std::string_view rest_vals = "") {
    sql(fmt::format("INSERT INTO providers (id, app_type, name, settings_config, meta{}) VALUES ('{}', '{}', "
                    "'Name {}', {}, {}{})",
                    rest_cols, id, app, id, settings, meta, rest_vals));
  }
};

// Follows one provider through save, list, both single reads and a second save, to show which
// parts live in the providers row and which in provider_endpoints.
TEST_F(ProviderRowsTest, SaveStoresEndpointsApartAndListAttachesThem) {
  Provider p = make("relay", 2);
  // Given as b, then a. The rows below come out a first, since they are written in the map's key
  // order and not in the order given here.
  p.meta = meta_with_endpoints({{"https://b.example", 20}, {"https://a.example", 10}});
  p.in_failover_queue = true;
  ASSERT_TRUE(db().save_provider(AppType::Claude, p).has_value());

  // The stored meta has just the partner flag: the endpoints were taken out before it was written.
  EXPECT_EQ(rows("SELECT settings_config, meta, is_current, in_failover_queue, sort_index FROM providers"),
            (Table{{R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example"},"b":1,"a":2})", R"({"isPartner":true})",
                    "0", "1", "2"}}));
  EXPECT_EQ(rows("SELECT provider_id, app_type, url, added_at FROM provider_endpoints ORDER BY id"),
            (Table{{"relay", "claude", "https://a.example", "10"}, {"relay", "claude", "https://b.example", "20"}}));

  auto listed = db().load_providers(AppType::Claude, false);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->rows.size(), 1u);
  const Provider& got = listed->rows.entries()[0].second;
  Provider expected = p;
  // lastUsed is not stored.
  expected.meta = meta_with_endpoints({});
  expected.meta->custom_endpoints["https://a.example"] = CustomEndpoint{"https://a.example", 10, std::nullopt};
  expected.meta->custom_endpoints["https://b.example"] = CustomEndpoint{"https://b.example", 20, std::nullopt};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(formats::json::parse(R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example"},"b":1,"a":2})").value(),
            got.settings_config);
  // Equality of JSON objects ignores member order, so the comparison above would also pass for
  // sorted keys. The written text shows that "b" still comes before "a".
  EXPECT_EQ(*formats::json::write_compact(got.settings_config), R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example"},"b":1,"a":2})");

  // The single-row reads show the meta text's endpoints only (none are written there).
  auto strict = db().get_provider_by_id("relay", AppType::Claude);
  ASSERT_TRUE(strict.has_value() && strict->has_value());
  EXPECT_TRUE((*strict)->meta->custom_endpoints.empty());
  // The two single reads differ in how they report a row that cannot be decoded: this one returns
  // an UnreadableEntry as a value, get_provider_by_id returns an error. For a good row they must
  // agree.
  auto tolerant = db().read_provider(AppType::Claude, "relay");
  ASSERT_TRUE(tolerant.has_value() && tolerant->has_value());
  ASSERT_TRUE(std::holds_alternative<Provider>(**tolerant));
  EXPECT_EQ(std::get<Provider>(**tolerant), **strict);

  // A later save with other endpoints and another failover flag keeps both as stored.
  p.meta = meta_with_endpoints({{"https://c.example", 30}});
  p.in_failover_queue = false;
  p.name = "Renamed";
  // Updating an existing provider changes the name but leaves the failover flag at 1 and the two
  // endpoint rows as they were; c.example is not added. A caller has to change those through other
  // operations.
  ASSERT_TRUE(db().save_provider(AppType::Claude, p).has_value());
  EXPECT_EQ(rows("SELECT name, in_failover_queue FROM providers"), (Table{{"Renamed", "1"}}));
  EXPECT_EQ(one("SELECT count(*) FROM provider_endpoints"), "2");
}

// Endpoint rows of one provider are merged by URL on listing, and rows are matched by provider and
// tool.
TEST_F(ProviderRowsTest, EndpointRowsMergeByUrlAndBelongOnlyToListedProviders) {
  ASSERT_TRUE(db().save_provider(AppType::Codex, make("p")).has_value());
  ASSERT_TRUE(db().save_provider(AppType::Codex, make("q")).has_value());
  ASSERT_TRUE(db().add_custom_endpoint(AppType::Codex, "p", "https://x").has_value());
  // The same URL again is accepted and makes a second row.
  ASSERT_TRUE(db().add_custom_endpoint(AppType::Codex, "p", "https://x").has_value());
  EXPECT_EQ(one("SELECT count(*) FROM provider_endpoints WHERE url = 'https://x'"), "2");
  // Gives the two equal rows different times, 5 and 7, so the merge result shows which one was
  // used. The row for "q" has no time at all.
  sql("UPDATE provider_endpoints SET added_at = 5 WHERE id = (SELECT min(id) FROM provider_endpoints);"
      "UPDATE provider_endpoints SET added_at = 7 WHERE id = (SELECT max(id) FROM provider_endpoints);"
      "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) VALUES ('q', 'codex', 'https://n', NULL);"
      // A meta text that still carries endpoints of its own.
      "UPDATE providers SET meta = '{\"custom_endpoints\":{\"https://old\":{\"url\":\"https://old\",\"addedAt\":1}}}'"
      " WHERE id = 'q';");

  auto listed = db().load_providers(AppType::Codex, false);
  ASSERT_TRUE(listed.has_value());
  // One entry remains for the two rows, with the time 7 of the row inserted last.
  const auto& p = listed->rows.find("p")->meta->custom_endpoints;
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.at("https://x").added_at, 7);
  const auto& q = listed->rows.find("q")->meta->custom_endpoints;
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.at("https://n").added_at, 0);
  auto read = db().get_provider_by_id("q", AppType::Codex);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->meta->custom_endpoints.size(), 1u);
  EXPECT_TRUE((*read)->meta->custom_endpoints.contains("https://old"));

  // The failover-only list attaches endpoints of queued providers only.
  sql("UPDATE providers SET in_failover_queue = 1 WHERE id = 'q'");
  auto queued = db().load_providers(AppType::Codex, true);
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->rows.size(), 1u);
  EXPECT_EQ(queued->rows.find("q")->meta->custom_endpoints.size(), 1u);

  // "p" exists under codex only. The foreign key covers the tool as well as the id, so adding an
  // endpoint for claude fails.
  auto fk = db().add_custom_endpoint(AppType::Claude, "p", "https://x");
  ASSERT_FALSE(fk.has_value());
  EXPECT_EQ(fk.error().to_string(), "数据库错误: FOREIGN KEY constraint failed");
}

// A row whose JSON or text is broken must not hide the good ones. It is reported with id, name and
// reason beside the list, and no read may alter it.
TEST_F(ProviderRowsTest, UndecodableRowsAreListedApartAndLeftUnchanged) {
  struct Case {
    std::string name;
    std::string settings;  // SQL literals
    std::string meta;
    std::string notes;
    std::string reason_prefix;  // empty: decodes
  };
  // In "both_bad" the settings are decoded first, so the reason names them and not meta. In
  // "bad_utf8" the broken column is notes, the eighth in the base query, hence index 7 counting
  // from 0.
  const std::vector<Case> cases = {
      {"bad_settings", "'{not json'", "'{}'", "NULL", "供应商 bad_settings 的 settings_config 无法解析，已保持原样未改动: "},
      {"null_meta", "'{}'", "'null'", "NULL", "供应商 null_meta 的 meta 无法解析，已保持原样未改动: "},
      {"both_bad", "'['", "'null'", "NULL", "供应商 both_bad 的 settings_config 无法解析"},
      {"bad_utf8", "'{}'", "'{}'", "CAST(X'C328' AS TEXT)", "Conversion error from type Text at index: 7"},
      {"empty_meta_object", "'{}'", "'{}'", "NULL", ""},
  };
  for (const auto& c : cases) {
    sql(fmt::format("INSERT INTO providers (id, app_type, name, settings_config, meta, notes) VALUES ('{}', 'gemini', "
                    "'Name {}', {}, {}, {})",
                    c.name, c.name, c.settings, c.meta, c.notes));
  }
  // A snapshot of the raw column texts, compared again at the end to show that reading repaired or
  // rewrote nothing.
  const std::string before = one("SELECT group_concat(quote(settings_config) || quote(meta), ',') FROM providers");

  auto listed = db().load_providers(AppType::Gemini, false);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = db().read_provider(AppType::Gemini, c.name);
    ASSERT_TRUE(read.has_value() && read->has_value());
    auto strict = db().get_provider_by_id(c.name, AppType::Gemini);
    auto exists = db().provider_exists(c.name, AppType::Gemini);
    // Existence does not depend on decoding, so a broken row still counts as present.
    EXPECT_EQ(test::must(std::move(exists)), true);
    if (c.reason_prefix.empty()) {
      ASSERT_NE(listed->rows.find(c.name), nullptr);
      // An empty meta object gives a default record that is present, not an empty optional.
      EXPECT_EQ(listed->rows.find(c.name)->meta, ProviderMeta{});
      EXPECT_TRUE(strict.has_value());
      continue;
    }
    EXPECT_EQ(listed->rows.find(c.name), nullptr);
    auto it = std::find_if(listed->unreadable.begin(), listed->unreadable.end(),
                           [&](const UnreadableEntry& e) { return e.id == c.name; });
    ASSERT_NE(it, listed->unreadable.end());
    EXPECT_EQ(it->name, "Name " + c.name);
    // rfind with position 0 tests for a prefix. The rest of the reason is the parser's own
    // message, which is not fixed here.
    EXPECT_EQ(it->reason.rfind(c.reason_prefix, 0), 0u) << it->reason;
    ASSERT_TRUE(std::holds_alternative<UnreadableEntry>(**read));
    // The list and the single read must describe the broken row identically.
    EXPECT_EQ(std::get<UnreadableEntry>(**read), *it);
    ASSERT_FALSE(strict.has_value());
    ASSERT_TRUE(strict.error().is<AppError::Database>());
    // The strict read fails with an error that contains the same reason.
    EXPECT_NE(strict.error().to_string().find(it->reason), std::string::npos);
  }
  // Four of the five cases are broken; "empty_meta_object" is the one that decodes.
  EXPECT_EQ(listed->unreadable.size(), 4u);
  EXPECT_EQ(one("SELECT group_concat(quote(settings_config) || quote(meta), ',') FROM providers"), before);
}

// These values are neither bad JSON nor bad UTF-8, so they are not set aside as unreadable
// entries. One such row makes the whole list fail, although "ok" beside it is fine.
TEST_F(ProviderRowsTest, BadStoredValuesOtherThanJsonFailTheWholeList) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"negative sort index", "UPDATE providers SET sort_index = -1 WHERE id = 'x'"},
      {"text failover flag", "UPDATE providers SET in_failover_queue = 'yes' WHERE id = 'x'"},
      {"blob website", "UPDATE providers SET website_url = X'41' WHERE id = 'x'"},
      {"text created_at", "UPDATE providers SET created_at = 'soon' WHERE id = 'x'"},
  };
  for (const auto& [name, update] : cases) {
    SCOPED_TRACE(name);
    sql("DELETE FROM providers");
    ASSERT_TRUE(db().save_provider(AppType::Claude, make("ok")).has_value());
    ASSERT_TRUE(db().save_provider(AppType::Claude, make("x")).has_value());
    sql(update);
    auto listed = db().load_providers(AppType::Claude, false);
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().is<AppError::Database>());
    // The tolerant read has no UnreadableEntry for this kind of damage either and returns an
    // error.
    EXPECT_FALSE(db().read_provider(AppType::Claude, "x").has_value());
  }
}

// The indexes and dates are chosen around 999999, the value a missing sort index is treated as,
// and one row belongs to another tool to show that it stays out.
TEST_F(ProviderRowsTest, ListOrderAndMissingRows) {
  // (id, sort_index, created_at)
  sql("INSERT INTO providers (id, app_type, name, settings_config, sort_index, created_at, in_failover_queue) VALUES "
      "('big', 'claude', 'n', '{}', 1000000, 1, 1), ('none_late', 'claude', 'n', '{}', NULL, 9, 1),"
      "('none_undated', 'claude', 'n', '{}', NULL, NULL, 2), ('max', 'claude', 'n', '{}', 999999, 1, 1),"
      "('small', 'claude', 'n', '{}', 3, 50, 0), ('a_none_early', 'claude', 'n', '{}', NULL, 2, 1),"
      "('other_tool', 'codex', 'n', '{}', 0, 0, 1)");
  auto ids = [](const Rows<Provider>& r) {
    std::vector<std::string> out;
    for (const auto& [id, p] : r.rows) out.push_back(id);
    return out;
  };
  auto all = db().load_providers(AppType::Claude, false);
  ASSERT_TRUE(all.has_value());
  // A missing index sorts as 999999, and equal indexes go by creation time with a missing time
  // first. So "max" (999999, time 1) falls between "none_undated" and "a_none_early" (time 2),
  // while "big" at 1000000 comes after them all.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"small", "none_undated", "max", "a_none_early", "none_late", "big"}));
  // The queued list breaks ties differently: "a_none_early", "max" and "none_late" all count as
  // 999999 and follow by id, although "max" was created first.
  auto queued = db().load_providers(AppType::Claude, true);
  ASSERT_TRUE(queued.has_value());
  // Only a flag of exactly 1 queues a provider, while any non-zero flag reads as true.
  EXPECT_EQ(ids(*queued), (std::vector<std::string>{"a_none_early", "max", "none_late", "big"}));
  // Its stored flag is 2: enough to read as true, but not to be in the queued list.
  EXPECT_TRUE(all->rows.find("none_undated")->in_failover_queue);

  // A tool without rows is a success with two empty lists.
  auto empty = db().load_providers(AppType::Hermes, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rows.empty() && empty->unreadable.empty());
  // An id stored under another tool is absent for this one, in every kind of read.
  EXPECT_EQ(test::must(db().read_provider(AppType::Claude, "other_tool")), std::nullopt);
  EXPECT_EQ(test::must(db().get_provider_by_id("other_tool", AppType::Claude)), std::nullopt);
  EXPECT_EQ(test::must(db().get_provider_by_id("absent", AppType::Codex)), std::nullopt);
  EXPECT_EQ(test::must(db().provider_exists("other_tool", AppType::Claude)), false);
}

// Saving over an existing row must keep its current flag, leave equal content unwritten and keep
// the stored meta text as long as it means the same.
TEST_F(ProviderRowsTest, SaveKeepsFlagsAndTouchesNothingWhenUnchanged) {
  Provider p = make("cur", 1);
  ProviderMeta meta;
  meta.common_config_enabled = false;
  meta.is_partner = true;
  p.meta = meta;
  ASSERT_TRUE(db().save_provider(AppType::Claude, p).has_value());
  ASSERT_TRUE(db().set_current_provider(AppType::Claude, "cur").has_value());
  // The same JSON value written in another member order.
  sql(R"(UPDATE providers SET meta = '{ "isPartner": true, "commonConfigEnabled": false }')");
  // SQLite counts a row as changed even when an UPDATE writes equal values, so an unmoved counter
  // shows that the row was not updated at all.
  const std::string changes = total_changes();

  ASSERT_TRUE(db().save_provider(AppType::Claude, p).has_value());
  EXPECT_EQ(total_changes(), changes);
  // The stored meta differs from the writer's text in spacing and member order, but it is the same
  // value, so it is left alone.
  EXPECT_EQ(one("SELECT meta FROM providers"), R"({ "isPartner": true, "commonConfigEnabled": false })");

  // An unset created_at overwrites the stored time with NULL. The row is really updated this time,
  // yet the current flag and the meta text stay.
  p.created_at.reset();
  p.icon = "anthropic";
  ASSERT_TRUE(db().save_provider(AppType::Claude, p).has_value());
  EXPECT_EQ(rows("SELECT is_current, created_at, icon, meta FROM providers"),
            (Table{{"1", "NULL", "anthropic", R"({ "isPartner": true, "commonConfigEnabled": false })"}}));

  // A stored meta that is not JSON is replaced; a provider without meta stores the empty record.
  sql("UPDATE providers SET meta = 'garbage'");
  ASSERT_TRUE(db().save_provider(AppType::Claude, p).has_value());
  // The replacement is the writer's own form, with its member order and no spaces.
  EXPECT_EQ(one("SELECT meta FROM providers"), R"({"commonConfigEnabled":false,"isPartner":true})");
  p.meta.reset();
  ASSERT_TRUE(db().save_provider(AppType::Claude, p).has_value());
  EXPECT_EQ(one("SELECT meta FROM providers"), "{}");
}

TEST_F(ProviderRowsTest, FailedSaveLeavesNothingBehind) {
  // The second endpoint insert fails.
  sql("CREATE TEMP TRIGGER fail_b BEFORE INSERT ON provider_endpoints WHEN NEW.url = 'https://b' "
      "BEGIN SELECT RAISE(ABORT, 'endpoint refused'); END;");
  Provider p = make("p");
  p.meta = meta_with_endpoints({{"https://a", 1}, {"https://b", 2}});
  auto r = db().save_provider(AppType::Claude, p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "数据库错误: endpoint refused");
  // Joins the two counts as strings, so "00" means that both tables are empty.
  EXPECT_EQ(one("SELECT count(*) FROM providers") + one("SELECT count(*) FROM provider_endpoints"), "00");

  struct Case {
    std::string name;
    Provider provider;
    std::string error_prefix;
  };
  // 2 to the power 63 is 9223372036854775808, one more than an SQLite integer can hold.
  Provider huge = make("huge", std::uint64_t{1} << 63);
  Provider infinite = make("inf");
  // JSON has no way to write infinity, so this provider fails while its settings are being
  // serialized.
  infinite.settings_config = boost::json::object{{"x", std::numeric_limits<double>::infinity()}};
  for (const auto& c : {Case{"sort index beyond int64", huge, "数据库错误: "},
                        Case{"non-finite number", infinite, "数据库错误: Failed to serialize settings_config: "}}) {
    SCOPED_TRACE(c.name);
    auto saved = db().save_provider(AppType::Claude, c.provider);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().to_string().rfind(c.error_prefix, 0), 0u) << saved.error().to_string();
    EXPECT_EQ(one("SELECT count(*) FROM providers"), "0");
  }
  // The connection is usable afterwards (no transaction left open).
  EXPECT_TRUE(db().save_provider(AppType::Claude, make("ok")).has_value());
}

// The same id with the same endpoint is saved under two tools, so a deletion that matched on id
// alone would remove too much.
TEST_F(ProviderRowsTest, DeleteRemovesEndpointsAndOnlyThatTool) {
  Provider p = make("p");
  p.meta = meta_with_endpoints({{"https://a", 1}});
  ASSERT_TRUE(db().save_provider(AppType::Claude, p).has_value());
  ASSERT_TRUE(db().save_provider(AppType::Codex, p).has_value());
  ASSERT_TRUE(db().delete_provider(AppType::Claude, "p").has_value());
  // Deleting an id that does not exist is a success.
  ASSERT_TRUE(db().delete_provider(AppType::Claude, "never").has_value());
  EXPECT_EQ(rows("SELECT app_type FROM providers"), (Table{{"codex"}}));
  // The deleted provider's endpoint row is gone, and the one of the codex provider is still there.
  EXPECT_EQ(rows("SELECT app_type FROM provider_endpoints"), (Table{{"codex"}}));
}

// A removed provider's key is nowhere in the database's files afterwards: not in the page the row
// was on, not in pages a long settings text filled alone, not in the write-ahead log.
TEST_F(ProviderRowsTest, DeletedKeysLeaveNoBytesOnDisk) {
  const std::string short_key = "sk-short-7f3a9c1e5b2d4f6a";
  const std::string long_key = "sk-long-9e8d7c6b5a4f3e2d";
  Provider small = make("small");
  small.settings_config = json(fmt::format(R"({{"env":{{"ANTHROPIC_AUTH_TOKEN":"{}"}}}})", short_key));
  Provider large = make("large");
  // The 20000 filler characters stand before the key, so that it lands in the pages such a long
  // text takes up beyond the one holding the row.
  large.settings_config = json(fmt::format(R"({{"pad":"{}","env":{{"ANTHROPIC_AUTH_TOKEN":"{}"}}}})",
                                           std::string(20000, 'x'), long_key));
  // Stays in the table throughout, to show that erasing the others does not damage a neighbour.
  const Provider kept = make("kept");
  for (const Provider* p : std::initializer_list<const Provider*>{&small, &large, &kept}) {
    ASSERT_TRUE(db().save_provider(AppType::Claude, *p).has_value());
  }
  // Both keys reach the disk as a real file would hold them: checkpointed into the database.
  sql("PRAGMA wal_checkpoint(TRUNCATE);");
  const std::filesystem::path db_path = db_->path();
  const std::filesystem::path wal_path = db_path.native() + "-wal";
  // Joins the bytes of the database file and the write-ahead log. A file that cannot be read
  // counts as empty, which is why the next checks must first find both keys.
  auto disk = [&] {
    return ::vevodaz::testing::read_file(db_path).value_or("") + ::vevodaz::testing::read_file(wal_path).value_or("");
  };
  // Without this the searches after the deletion would prove nothing: they would also pass if the
  // keys had not reached the disk or the wrong path were read.
  ASSERT_NE(disk().find(short_key), std::string::npos);
  ASSERT_NE(disk().find(long_key), std::string::npos);

  ASSERT_TRUE(db().delete_provider(AppType::Claude, "small").has_value());
  ASSERT_TRUE(db().delete_provider(AppType::Claude, "large").has_value());
  // Read straight after the deletions, with no checkpoint by the test, so erasing the bytes is up
  // to delete_provider itself.
  const std::string after = disk();
  EXPECT_EQ(after.find(short_key), std::string::npos);
  EXPECT_EQ(after.find(long_key), std::string::npos);
  EXPECT_EQ(rows("SELECT id FROM providers"), (Table{{"kept"}}));
}

TEST_F(ProviderRowsTest, CurrentProviderAndSortIndex) {
  EXPECT_EQ(test::must(db().get_current_provider(AppType::Claude)), std::nullopt);
  EXPECT_EQ(test::must(db().has_any_provider_for_app(AppType::Claude)), false);
  // With no rows the numbering starts at 0.
  EXPECT_EQ(test::must(db().next_sort_index_for_app(AppType::Claude)), 0);

  ASSERT_TRUE(db().save_provider(AppType::Claude, make("a", 0)).has_value());
  ASSERT_TRUE(db().save_provider(AppType::Claude, make("b", 4)).has_value());
  ASSERT_TRUE(db().save_provider(AppType::Claude, make("c")).has_value());
  ASSERT_TRUE(db().save_provider(AppType::Codex, make("a", 9)).has_value());
  // The claude indexes are 0, 4 and none, so the next is 5. The codex provider at 9 does not
  // count.
  EXPECT_EQ(test::must(db().next_sort_index_for_app(AppType::Claude)), 5);
  EXPECT_EQ(test::must(db().has_any_provider_for_app(AppType::Claude)), true);

  // Both tools have a provider "a", so the flags below show whether switching one tool touches the
  // other.
  ASSERT_TRUE(db().set_current_provider(AppType::Codex, "a").has_value());
  ASSERT_TRUE(db().set_current_provider(AppType::Claude, "b").has_value());
  ASSERT_TRUE(db().set_current_provider(AppType::Claude, "a").has_value());
  EXPECT_EQ(test::must(db().get_current_provider(AppType::Claude)), "a");
  EXPECT_EQ(rows("SELECT app_type, id FROM providers WHERE is_current = 1 ORDER BY app_type"),
            (Table{{"claude", "a"}, {"codex", "a"}}));
  // A stored index at the top of the range has no next one: an error, not a wrapped number.
  sql("UPDATE providers SET sort_index = 9223372036854775807 WHERE app_type = 'codex'");
  auto top = db().next_sort_index_for_app(AppType::Codex);
  ASSERT_FALSE(top.has_value());
  EXPECT_TRUE(top.error().is<AppError::Database>());

  // Selecting an unknown id succeeds but has already cleared the old flag, so claude ends up with
  // no current provider while codex keeps its own.
  ASSERT_TRUE(db().set_current_provider(AppType::Claude, "missing").has_value());
  EXPECT_EQ(test::must(db().get_current_provider(AppType::Claude)), std::nullopt);
  EXPECT_EQ(test::must(db().get_current_provider(AppType::Codex)), "a");
}

// Sets up one row for each plugin variant, one in an upper-case category and one without a
// category, to show which flags a switch clears.
TEST_F(ProviderRowsTest, OmoCategoriesShareOneCurrentRow) {
  sql("INSERT INTO providers (id, app_type, name, settings_config, category, meta, is_current, sort_index) VALUES "
      "('A', 'opencode', 'A', '{\"agents\":{}}', 'omo', '{}', 1, 1),"
      "('B', 'opencode', 'B', '{}', 'omo-slim', '  ', 0, 2),"
      "('U', 'opencode', 'U', '{}', 'OMO', '{}', 1, 3),"
      "('plain', 'opencode', 'P', '{}', NULL, '{}', 1, 4)");
  // Making "B" current also clears "A", because "omo" is the partner of "omo-slim". "U" and
  // "plain" are in neither category and keep their flags.
  ASSERT_TRUE(db().set_omo_provider_current(AppType::OpenCode, "B", "omo-slim").has_value());
  EXPECT_EQ(test::must(db().is_omo_provider_current(AppType::OpenCode, "A", "omo")), false);
  EXPECT_EQ(test::must(db().is_omo_provider_current(AppType::OpenCode, "B", "omo-slim")), true);
  // "B" is current, but not under this category, so the answer is false.
  EXPECT_EQ(test::must(db().is_omo_provider_current(AppType::OpenCode, "B", "omo")), false);
  EXPECT_EQ(test::must(db().get_current_omo_provider(AppType::OpenCode, "omo")), std::nullopt);
  auto slim = db().get_current_omo_provider(AppType::OpenCode, "omo-slim");
  ASSERT_TRUE(slim.has_value() && slim->has_value()) << (slim ? "" : slim.error().to_string());
  EXPECT_EQ((*slim)->category, "omo-slim");
  EXPECT_EQ((*slim)->meta, ProviderMeta{});  // blank meta: the default record, present
  EXPECT_EQ((*slim)->sort_index, 2u);
  EXPECT_EQ(rows("SELECT id FROM providers WHERE is_current = 1 ORDER BY id"), (Table{{"B"}, {"U"}, {"plain"}}));

  struct Failing {
    std::string id, category;
  };
  // An id in the partner category, the reverse case, and an id that does not exist. In each the
  // flags are cleared before the missing row is noticed, so finding "B" still current shows the
  // rollback.
  for (const auto& f : {Failing{"A", "omo-slim"}, Failing{"B", "omo"}, Failing{"zzz", "omo"}}) {
    auto r = db().set_omo_provider_current(AppType::OpenCode, f.id, f.category);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("数据库错误: Failed to set {} provider current: provider '{}' not found in app 'opencode'",
                          f.category, f.id));
    EXPECT_EQ(rows("SELECT id FROM providers WHERE is_current = 1 ORDER BY id"), (Table{{"B"}, {"U"}, {"plain"}}));
  }
  // "B" belongs to opencode; the same id and category under another tool are not found.
  EXPECT_FALSE(db().set_omo_provider_current(AppType::Claude, "B", "omo-slim").has_value());

  // Upper case is an ordinary category; the whole-tool switch clears the plugin flags too.
  sql("INSERT INTO providers (id, app_type, name, settings_config, category) VALUES ('U2', 'opencode', 'U2', '{}', 'OMO')");
  // "OMO" has no partner, so only "U" gives up its flag and "B" remains current.
  ASSERT_TRUE(db().set_omo_provider_current(AppType::OpenCode, "U2", "OMO").has_value());
  EXPECT_EQ(rows("SELECT id FROM providers WHERE is_current = 1 ORDER BY id"), (Table{{"B"}, {"U2"}, {"plain"}}));
  // set_current_provider ignores categories, so "B" and "U2" are cleared along with the rest.
  ASSERT_TRUE(db().set_current_provider(AppType::OpenCode, "plain").has_value());
  EXPECT_EQ(rows("SELECT id FROM providers WHERE is_current = 1"), (Table{{"plain"}}));

  // "A" has to be flagged again for the query to find it. Its meta is valid JSON with a number
  // where the partner flag belongs, so it fails when the record is decoded.
  sql("UPDATE providers SET is_current = 1, meta = '{\"isPartner\":1}' WHERE id = 'A'");
  auto bad_meta = db().get_current_omo_provider(AppType::OpenCode, "omo");
  ASSERT_FALSE(bad_meta.has_value());
  EXPECT_EQ(bad_meta.error().to_string().rfind("数据库错误: Failed to parse omo provider meta (provider_id=A): ", 0), 0u)
      << bad_meta.error().to_string();
  // The meta is still broken at this point. That the error now names settings_config shows that
  // the settings are parsed first.
  sql("UPDATE providers SET settings_config = 'nope' WHERE id = 'A'");
  auto bad_settings = db().get_current_omo_provider(AppType::OpenCode, "omo");
  ASSERT_FALSE(bad_settings.has_value());
  EXPECT_EQ(bad_settings.error().to_string().rfind(
                "数据库错误: Failed to parse omo provider settings_config (provider_id=A): ", 0),
            0u);
}

}  // namespace
}  // namespace vevodaz::database
